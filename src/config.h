// SPDX-License-Identifier: LGPL-2.1-or-later
// The configuration: the keys of a tarnelofifo PCM's compound, their
// defaults, ranges and messages, read into a plain settings record before
// the PCM exists; and what the PCM offers applications (formats, access,
// the ranges of the hardware parameters).
#pragma once

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cstdint>

namespace tarnelo::config {

constexpr unsigned int max_formats = 64;
constexpr long long max_debug = 127;

struct settings {
	const char *fifo = nullptr; // borrowed from the configuration tree
	unsigned int formats[max_formats] = {};
	unsigned int format_count = 0;
	bool append_defaults = false;
	std::uint8_t clear_on_drop = 1;
	long long debug = 0;
	long long lead_in_frames = 0;
	long long fifo_size = 0;
};

// Reads the PCM's compound. 0, or -EINVAL with a message.
[[nodiscard]] int parse(snd_config_t *conf, settings *s) noexcept;
// Declares what the PCM offers. 0 or alsa-lib's error.
[[nodiscard]] int declare(snd_pcm_ioplug_t *io, const settings *s) noexcept;

} // namespace tarnelo::config
