// SPDX-License-Identifier: LGPL-2.1-or-later
// The bodies of the helpers that common.hpp declares.
#include "common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace lifecycle {

long long ms_between(clk::time_point from, clk::time_point to)
{
	// The cast drops the fraction, so 19.9 ms counts as 19 and still passes a check for less than
	// 20.
	return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

int drain_within(snd_pcm_t *pcm, std::chrono::milliseconds limit)
{
	on_thread drain([pcm] { return snd_pcm_drain(pcm); });
	if (drain.done_within(limit))
		return drain.result.get();
	// Records the failure without leaving the function, so the drop below still gets to end the
	// waiting drain.
	ADD_FAILURE() << "the drain still waits after " << limit.count() << " ms";
	(void)snd_pcm_drop(pcm);
	fire_timers();
	(void)drain.done_within(10s);
	return -ETIMEDOUT;
}

int set_sw(snd_pcm_t *pcm, snd_pcm_uframes_t start_threshold, snd_pcm_uframes_t avail_min)
{
	snd_pcm_sw_params_t *sw;
	snd_pcm_sw_params_alloca(&sw);
	// Starting from the current values keeps those a 0 leaves alone; after the first error the
	// later steps are skipped and that error is returned.
	int err = snd_pcm_sw_params_current(pcm, sw);
	if (err >= 0 && start_threshold != 0)
		err = snd_pcm_sw_params_set_start_threshold(pcm, sw, start_threshold);
	if (err >= 0 && avail_min != 0)
		err = snd_pcm_sw_params_set_avail_min(pcm, sw, avail_min);
	if (err >= 0)
		err = snd_pcm_sw_params(pcm, sw);
	return err < 0 ? err : 0;
}

int can_pause(snd_pcm_t *pcm)
{
	snd_pcm_hw_params_t *hw;
	snd_pcm_hw_params_alloca(&hw);
	if (snd_pcm_hw_params_current(pcm, hw) < 0)
		return -1;
	return snd_pcm_hw_params_can_pause(hw);
}

bytes slice(const bytes &b, std::size_t from, std::size_t to)
{
	// Needs from <= to <= b.size(), as nothing is checked here: 600 and 4698 give 4098 bytes.
	return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

std::string name_of(const char *what)
{
	std::string name = what;
	// The cast matters because isalnum is undefined for negative char values. Replacement is one
	// for one: "a, b" becomes "a__b".
	std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
	return name;
}

} // namespace lifecycle
