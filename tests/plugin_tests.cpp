// SPDX-License-Identifier: LGPL-2.1-or-later
// The plugin through the real alsa-lib: configuration, formats, the bytes
// that reach the FIFO, flow control, drain, stop and the resources it holds.
#include "tarnelo_test.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace tarnelo_test;
using namespace std::chrono_literals;

namespace {

// Formats a freshly opened PCM offers, as alsa-lib reports them.
std::set<snd_pcm_format_t> offered_formats(snd_pcm_t *pcm)
{
	snd_pcm_hw_params_t *hw;
	snd_pcm_hw_params_alloca(&hw);
	std::set<snd_pcm_format_t> formats;
	if (snd_pcm_hw_params_any(pcm, hw) < 0)
		return formats;
	for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f)
		if (snd_pcm_hw_params_test_format(pcm, hw, static_cast<snd_pcm_format_t>(f)) == 0)
			formats.insert(static_cast<snd_pcm_format_t>(f));
	return formats;
}

const std::set<snd_pcm_format_t> default_formats = {
	SND_PCM_FORMAT_S8,	 SND_PCM_FORMAT_U8,	    SND_PCM_FORMAT_S16_LE,     SND_PCM_FORMAT_S16_BE,
	SND_PCM_FORMAT_U16_LE,	 SND_PCM_FORMAT_U16_BE,	    SND_PCM_FORMAT_S24_LE,     SND_PCM_FORMAT_S24_BE,
	SND_PCM_FORMAT_U24_LE,	 SND_PCM_FORMAT_U24_BE,	    SND_PCM_FORMAT_S24_3LE,    SND_PCM_FORMAT_S24_3BE,
	SND_PCM_FORMAT_U24_3LE,	 SND_PCM_FORMAT_U24_3BE,    SND_PCM_FORMAT_S32_LE,     SND_PCM_FORMAT_S32_BE,
	SND_PCM_FORMAT_U32_LE,	 SND_PCM_FORMAT_U32_BE,	    SND_PCM_FORMAT_FLOAT_LE,   SND_PCM_FORMAT_FLOAT_BE,
	SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_FLOAT64_BE, SND_PCM_FORMAT_S20_LE,   SND_PCM_FORMAT_S20_BE,
	SND_PCM_FORMAT_U20_LE,	 SND_PCM_FORMAT_U20_BE,	    SND_PCM_FORMAT_S20_3LE,    SND_PCM_FORMAT_S20_3BE,
	SND_PCM_FORMAT_U20_3LE,	 SND_PCM_FORMAT_U20_3BE,    SND_PCM_FORMAT_S18_3LE,    SND_PCM_FORMAT_S18_3BE,
	SND_PCM_FORMAT_U18_3LE,	 SND_PCM_FORMAT_U18_3BE,
};

std::string format_keys(int count, const char *value)
{
	std::string keys;
	for (int i = 0; i < count; ++i)
		keys += "format_" + std::to_string(i) + " \"" + value + "\"\n";
	return keys;
}

std::string file_contents(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

// ---- Configuration ----

struct config_case {
	const char *what;
	std::string body; // "@FIFO@" stands for the scratch FIFO's path, "@DIR@" for its directory
	std::string message;
	int err;
};

void PrintTo(const config_case &c, std::ostream *os)
{
	*os << c.what;
}

class ConfigErrors : public ::testing::TestWithParam<config_case> {};

std::string expand(std::string text, const scratch_fifo &fifo)
{
	for (const auto &[key, value] : {std::pair<std::string, std::string>{"@FIFO@", fifo.path}, {"@DIR@", fifo.dir}})
		for (std::size_t at; (at = text.find(key)) != std::string::npos;)
			text.replace(at, key.size(), value);
	return text;
}

TEST_P(ConfigErrors, RefusedWithItsMessageAndNothingLeftOpen)
{
	const config_case &c = GetParam();
	scratch_fifo fifo;
	{
		std::ofstream(fifo.dir + "/regular") << "keep me";
	}
	ASSERT_EQ(symlink("absent", (fifo.dir + "/dangling").c_str()), 0);
	ASSERT_EQ(symlink("loop", (fifo.dir + "/loop").c_str()), 0);
	ASSERT_EQ(symlink("regular", (fifo.dir + "/to_regular").c_str()), 0);
	const std::string body = expand(c.body, fifo);
	const int fds_before = open_fd_count();
	message_capture messages;
	snd_pcm_t *pcm = nullptr;
	EXPECT_EQ(open_pcm(&pcm, pcm_config("test", body)), c.err) << c.what;
	EXPECT_EQ(pcm, nullptr);
	EXPECT_TRUE(messages.contains(expand(c.message, fifo))) << c.what << "; got:\n" << messages.joined();
	EXPECT_EQ(open_fd_count(), fds_before);
	EXPECT_EQ(file_contents(fifo.dir + "/regular"), "keep me");
}

INSTANTIATE_TEST_SUITE_P(
	Table, ConfigErrors,
	::testing::Values(
		config_case{"no fifo", "", "A control fifo location must be provided", -EINVAL},
		config_case{"unknown key, even before a missing fifo", "bogus 1", "Unknown field bogus", -EINVAL},
		config_case{"debug as a string", fifo_key("@FIFO@") + "debug \"high\"", "Invalid type for debug",
			    -EINVAL},
		config_case{"fifo as an integer", "fifo 5", "Invalid type for fifo", -EINVAL},
		config_case{"format_append as an integer", fifo_key("@FIFO@") + "format_append 1",
			    "Invalid type for format_append", -EINVAL},
		config_case{"format key as an integer", fifo_key("@FIFO@") + "format_a 2", "Invalid type for format_a",
			    -EINVAL},
		config_case{"format name unknown", fifo_key("@FIFO@") + "format_x \"S17_LE\"",
			    "The value S17_LE for key format_x is not a valid format", -EINVAL},
		config_case{"clear_on_drop as a real", fifo_key("@FIFO@") + "clear_on_drop 1.5",
			    "Invalid type for clear_on_drop", -EINVAL},
		config_case{"clear_on_drop as an integer but 0 or 1", fifo_key("@FIFO@") + "clear_on_drop 2",
			    "The value 2 for key clear_on_drop is not a boolean: use true or false (or yes/no, on/off, 1/0)",
			    -EINVAL},
		config_case{"clear_on_drop as an unknown word", fifo_key("@FIFO@") + "clear_on_drop maybe",
			    "The value maybe for key clear_on_drop is not a boolean: use true or false (or yes/no, on/off, "
			    "1/0)",
			    -EINVAL},
		config_case{"clear_on_drop empty", fifo_key("@FIFO@") + "clear_on_drop \"\"",
			    "The value  for key clear_on_drop is not a boolean: use true or false (or yes/no, on/off, 1/0)",
			    -EINVAL},
		config_case{"lead_in_frames as a string", fifo_key("@FIFO@") + "lead_in_frames \"9\"",
			    "Invalid type for lead_in_frames", -EINVAL},
		config_case{"lead_in_frames below 0", fifo_key("@FIFO@") + "lead_in_frames -1",
			    "Lead in frames must be >= 0 and <= 16384", -EINVAL},
		config_case{"lead_in_frames above 16384", fifo_key("@FIFO@") + "lead_in_frames 16385",
			    "Lead in frames must be >= 0 and <= 16384", -EINVAL},
		config_case{"64 declared formats", fifo_key("@FIFO@") + format_keys(64, "S16_LE"),
			    "Too many formats declared", -EINVAL},
		config_case{"26 declared formats and the defaults",
			    fifo_key("@FIFO@") + format_keys(26, "S16_LE") + "format_append \"true\"",
			    "Too many sound formats specified", -EINVAL},
		config_case{"missing path", fifo_key("@DIR@/absent"), "Failed to open output fifo @DIR@/absent", -ENOENT},
		config_case{"regular file", fifo_key("@DIR@/regular"), "Output @DIR@/regular is not a fifo", -EINVAL},
		config_case{"character device", fifo_key("/dev/null"), "Output /dev/null is not a fifo", -EINVAL},
		config_case{"directory", fifo_key("@DIR@"), "Failed to open output fifo @DIR@", -EISDIR},
		// After the failure, what it needs.
		config_case{"missing path: what to make", fifo_key("@DIR@/absent"),
			    "@DIR@/absent does not exist: make it first (mkfifo @DIR@/absent) and start what reads it",
			    -ENOENT},
		config_case{"missing folder: what to make", fifo_key("@DIR@/no/fifo"),
			    "@DIR@/no/fifo does not exist: make it first (mkfifo @DIR@/no/fifo) and start what reads it",
			    -ENOENT},
		config_case{"directory: what to name", fifo_key("@DIR@"), "@DIR@ is a folder: name a fifo in it", -EISDIR},
		config_case{"through a regular file", fifo_key("@DIR@/regular/fifo"),
			    "A part of the path @DIR@/regular/fifo is not a folder", -ENOTDIR},
		config_case{"a link to nothing", fifo_key("@DIR@/dangling"),
			    "@DIR@/dangling does not exist: make it first (mkfifo @DIR@/dangling) and start what reads it",
			    -ENOENT},
		config_case{"a link to itself", fifo_key("@DIR@/loop"), "The path @DIR@/loop has too many symbolic links",
			    -ELOOP},
		config_case{"a link to a regular file", fifo_key("@DIR@/to_regular"), "Output @DIR@/to_regular is not a fifo",
			    -EINVAL}),
	[](const auto &info) {
		std::string name = info.param.what;
		std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
		return name;
	});

TEST(Config, CaptureIsRefusedBeforeAnyKeyIsRead)
{
	message_capture messages;
	snd_pcm_t *pcm = nullptr;
	EXPECT_EQ(open_pcm(&pcm, pcm_config("test", "bogus 1"), "test", SND_PCM_STREAM_CAPTURE), -EINVAL);
	EXPECT_EQ(messages.lines(), std::vector<std::string>{"The Tarnelo ALSA fifo plugin is playback only"});
}

struct formats_case {
	const char *what;
	std::string keys;
	std::set<snd_pcm_format_t> expected;
};

std::set<snd_pcm_format_t> with_defaults(std::set<snd_pcm_format_t> formats)
{
	formats.insert(default_formats.begin(), default_formats.end());
	return formats;
}

TEST(Config, FormatsOffered)
{
	const formats_case cases[] = {
		{"no format key", "", default_formats},
		{"one declared", "format_1 \"MU_LAW\"", {SND_PCM_FORMAT_MU_LAW}},
		{"declared and appended", "format_1 \"MU_LAW\" format_append \"true\"",
		 with_defaults({SND_PCM_FORMAT_MU_LAW})},
		{"append anything but true", "format_1 \"MU_LAW\" format_append \"yes\"", {SND_PCM_FORMAT_MU_LAW}},
		{"append alone", "format_append \"true\"", default_formats},
		{"63 declared", format_keys(62, "S16_LE") + "format_z \"A_LAW\"",
		 {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_A_LAW}},
		{"25 declared and appended", format_keys(24, "MU_LAW") + "format_z \"A_LAW\" format_append \"true\"",
		 with_defaults({SND_PCM_FORMAT_MU_LAW, SND_PCM_FORMAT_A_LAW})},
	};
	scratch_fifo fifo;
	for (const auto &c : cases) {
		snd_pcm_t *pcm = nullptr;
		ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + c.keys)), 0) << c.what;
		EXPECT_EQ(offered_formats(pcm), c.expected) << c.what;
		snd_pcm_close(pcm);
	}
}

TEST(Config, CapabilitiesDeclared)
{
	scratch_fifo fifo;
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	snd_pcm_hw_params_t *hw;
	snd_pcm_hw_params_alloca(&hw);
	ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
	unsigned int lo = 0, hi = 0;
	int dir = 0;
	snd_pcm_hw_params_get_rate_min(hw, &lo, &dir);
	snd_pcm_hw_params_get_rate_max(hw, &hi, &dir);
	EXPECT_EQ(lo, 8000u);
	EXPECT_EQ(hi, 384000u);
	snd_pcm_hw_params_get_channels_min(hw, &lo);
	snd_pcm_hw_params_get_channels_max(hw, &hi);
	EXPECT_EQ(lo, 1u);
	EXPECT_EQ(hi, 16u);
	EXPECT_EQ(snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
	EXPECT_EQ(snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED), 0);
	EXPECT_NE(snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED), 0);
	// Byte limits, seen in frames of 16-bit stereo: periods 128..65536, buffers 256..131072.
	ASSERT_GE(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE), 0);
	ASSERT_GE(snd_pcm_hw_params_set_channels(pcm, hw, 2), 0);
	snd_pcm_uframes_t fmin = 0, fmax = 0;
	snd_pcm_hw_params_get_period_size_min(hw, &fmin, &dir);
	snd_pcm_hw_params_get_period_size_max(hw, &fmax, &dir);
	EXPECT_EQ(fmin, 128u);
	EXPECT_EQ(fmax, 65536u);
	snd_pcm_hw_params_get_buffer_size_min(hw, &fmin);
	snd_pcm_hw_params_get_buffer_size_max(hw, &fmax);
	EXPECT_EQ(fmin, 256u);
	EXPECT_EQ(fmax, 131072u);
	snd_pcm_close(pcm);
}

// Trace levels, seen over one whole stream: 0 is silent, 1 traces each
// lifecycle call, 2 also each engine, pointer and poll call.
TEST(Config, DebugLevels)
{
	struct level_case {
		const char *debug;
		bool lifecycle;
		bool per_call;
	};
	const level_case cases[] = {{"-5", false, false}, {"0", false, false}, {"1", true, false},
				    {"2", true, true},	  {"500", true, true}};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		message_capture messages;
		snd_pcm_t *pcm = nullptr;
		ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "debug " + c.debug)), 0);
		ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 8192, 32768), 0);
		const auto audio = pattern(4 * 2000);
		ASSERT_EQ(write_all(pcm, audio.data(), 2000), 0);
		// The reader comes only once the drain waits, so that the drain
		// always sees the FIFO holding bytes and then empty.
		auto drained = std::async(std::launch::async, [&] { return snd_pcm_drain(pcm); });
		ASSERT_EQ(drained.wait_for(50ms), std::future_status::timeout);
		fifo_reader reader(fifo.path);
		ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
		ASSERT_EQ(drained.get(), 0);
		snd_pcm_close(pcm);
		EXPECT_EQ(messages.contains("PCM test start called. PCM state is PREPARED"), c.lifecycle) << c.debug;
		EXPECT_EQ(messages.contains("PCM close called. State is SETUP"), c.lifecycle) << c.debug;
		EXPECT_EQ(messages.contains("PCM test fifo " + fifo.path + " holds 524288 bytes"), c.lifecycle) << c.debug;
		EXPECT_EQ(messages.contains("PCM pointer called. State is DRAINING"), c.per_call) << c.debug;
		EXPECT_EQ(messages.contains("Draining complete for PCM test."), c.per_call) << c.debug;
		if (!c.lifecycle)
			EXPECT_EQ(messages.lines().size(), 0u) << messages.joined();
	}
}

// A PCM defined inline, here as plug's slave, has no name of its own.
TEST(Config, InlinePcmIsNamedInMessages)
{
	scratch_fifo fifo;
	fifo_reader reader(fifo.path);
	message_capture messages;
	const std::string config = "pcm_type.tarnelofifo { lib \"" + std::string(module_path()) +
				   "\" }\npcm.test { type plug slave.pcm { type tarnelofifo " + fifo_key(fifo.path) +
				   " debug 1 } }\n";
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, config), 0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
	const auto audio = pattern(4 * 100);
	ASSERT_EQ(write_all(pcm, audio.data(), 100), 0);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);
	snd_pcm_close(pcm);
	EXPECT_TRUE(messages.contains("PCM Tarnelo ALSA Fifo Plugin start called. PCM state is PREPARED"))
		<< messages.joined();
}

// ---- The byte stream ----

struct stream_case {
	const char *what;
	snd_pcm_format_t format;
	unsigned channels;
	snd_pcm_access_t access;
	long lead_in;
	std::vector<std::uint8_t> silence; // one sample of the format's silence
};

void PrintTo(const stream_case &c, std::ostream *os)
{
	*os << c.what;
}

class ByteStream : public ::testing::TestWithParam<stream_case> {};

// Writes `frames` frames in odd-sized pieces, by writei or through mmap.
void play(snd_pcm_t *pcm, snd_pcm_access_t access, const std::vector<std::uint8_t> &audio, std::size_t frame)
{
	std::size_t done = 0;
	const std::size_t total = audio.size() / frame;
	std::size_t piece = 333;
	while (done < total) {
		const std::size_t want = std::min(piece, total - done);
		piece = piece * 7 % 1000 + 1;
		if (access == SND_PCM_ACCESS_RW_INTERLEAVED) {
			ASSERT_EQ(write_all(pcm, audio.data() + done * frame, want), 0);
			done += want;
			continue;
		}
		snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
		ASSERT_GE(avail, 0);
		if (avail == 0) {
			if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
				ASSERT_EQ(snd_pcm_start(pcm), 0);
			ASSERT_GE(snd_pcm_wait(pcm, 5000), 0);
			continue;
		}
		const snd_pcm_channel_area_t *areas;
		snd_pcm_uframes_t offset, frames = std::min<snd_pcm_uframes_t>(want, avail);
		ASSERT_EQ(snd_pcm_mmap_begin(pcm, &areas, &offset, &frames), 0);
		std::memcpy(static_cast<std::uint8_t *>(areas[0].addr) + areas[0].first / 8 + offset * areas[0].step / 8,
			    audio.data() + done * frame, frames * frame);
		ASSERT_EQ(snd_pcm_mmap_commit(pcm, offset, frames), static_cast<snd_pcm_sframes_t>(frames));
		done += frames;
	}
}

TEST_P(ByteStream, ArrivesExactlyAfterTheLeadIn)
{
	const stream_case &c = GetParam();
	scratch_fifo fifo;
	// A reader that takes small bites keeps the FIFO filling and emptying.
	fifo_reader reader(fifo.path, 1000);
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "lead_in_frames " + std::to_string(c.lead_in))),
		  0);
	// A small ring, so that the stream wraps it many times.
	const auto frame = static_cast<std::size_t>(snd_pcm_format_physical_width(c.format) / 8 * int(c.channels));
	const snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(256, 512 / frame);
	ASSERT_EQ(set_hw(pcm, c.format, c.channels, 48000, c.access, period, 4 * period), 0);
	const auto audio = pattern(frame * 20011, c.channels);
	play(pcm, c.access, audio, frame);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);
	snd_pcm_close(pcm);
	ASSERT_TRUE(reader.wait_eof());

	std::vector<std::uint8_t> expected;
	for (long i = 0; i < c.lead_in * c.channels; ++i)
		expected.insert(expected.end(), c.silence.begin(), c.silence.end());
	expected.insert(expected.end(), audio.begin(), audio.end());
	const auto got = reader.data();
	ASSERT_EQ(got.size(), expected.size());
	EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(
	Frames, ByteStream,
	::testing::Values(
		stream_case{"S16_LE_stereo_lead_in_256", SND_PCM_FORMAT_S16_LE, 2, SND_PCM_ACCESS_RW_INTERLEAVED, 256, {0, 0}},
		stream_case{"S24_3LE_stereo_6_byte_frames", SND_PCM_FORMAT_S24_3LE, 2, SND_PCM_ACCESS_RW_INTERLEAVED, 0, {}},
		stream_case{"S24_3LE_mono_3_byte_frames", SND_PCM_FORMAT_S24_3LE, 1, SND_PCM_ACCESS_RW_INTERLEAVED, 100,
			    {0, 0, 0}},
		stream_case{"U8_lead_in_is_0x80", SND_PCM_FORMAT_U8, 1, SND_PCM_ACCESS_RW_INTERLEAVED, 5000, {0x80}},
		stream_case{"FLOAT64_16ch_128_byte_frames", SND_PCM_FORMAT_FLOAT64_LE, 16, SND_PCM_ACCESS_RW_INTERLEAVED, 0,
			    {}},
		stream_case{"S24_3LE_stereo_mmap", SND_PCM_FORMAT_S24_3LE, 2, SND_PCM_ACCESS_MMAP_INTERLEAVED, 0, {}},
		stream_case{"U16_LE_stereo_mmap_lead_in", SND_PCM_FORMAT_U16_LE, 2, SND_PCM_ACCESS_MMAP_INTERLEAVED, 10,
			    {0x00, 0x80}},
		stream_case{"S32_BE_8ch_mmap", SND_PCM_FORMAT_S32_BE, 8, SND_PCM_ACCESS_MMAP_INTERLEAVED, 0, {}}),
	[](const auto &info) { return std::string(info.param.what); });

// A FIFO one page deep takes one page, whatever the frame size: a write
// that ends inside a frame keeps the rest of it for the next write. The
// position covers only what the reader consumed, so with nobody reading
// alsa-lib's ring holds everything the FIFO has; a reader that attaches
// later receives the whole stream in whole frames.
TEST(FlowControl, FifoFillsAndTheRestWaits)
{
	struct fill_case {
		snd_pcm_format_t format;
		unsigned channels;
	};
	const fill_case cases[] = {{SND_PCM_FORMAT_S16_LE, 2},
				   {SND_PCM_FORMAT_S24_3LE, 2},
				   {SND_PCM_FORMAT_S24_3LE, 1},
				   {SND_PCM_FORMAT_S24_3LE, 7},
				   {SND_PCM_FORMAT_FLOAT64_LE, 16}};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		snd_pcm_t *pcm = nullptr;
		ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "clear_on_drop \"false\" fifo_size 4096"),
				   "test", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK),
			  0);
		ASSERT_EQ(peek.capacity(), 4096);
		ASSERT_EQ(set_hw(pcm, c.format, c.channels, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 0, 2048), 0);
		const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
		const std::size_t total = 10000;
		const auto audio = pattern(frame * total, c.channels);

		const snd_pcm_sframes_t accepted = snd_pcm_writei(pcm, audio.data(), total);
		// Room for whole frames is known (FIONREAD), so nothing is split here.
		EXPECT_EQ(peek.queued(), static_cast<int>(4096 - 4096 % frame))
			<< snd_pcm_format_name(c.format) << " x" << c.channels;
		EXPECT_EQ(accepted, 2048) << "the ring, which still holds what is in the FIFO";
		EXPECT_EQ(snd_pcm_writei(pcm, audio.data(), 1), -EAGAIN);
		EXPECT_EQ(snd_pcm_avail(pcm), 0);
		snd_pcm_sframes_t delay = 0;
		EXPECT_EQ(snd_pcm_delay(pcm, &delay), 0);
		EXPECT_EQ(delay, 2048);

		fifo_reader reader(fifo.path, 1000); // reads that end inside frames
		ASSERT_EQ(snd_pcm_nonblock(pcm, 0), 0);
		ASSERT_EQ(write_all(pcm, audio.data() + accepted * static_cast<snd_pcm_sframes_t>(frame),
				    total - static_cast<std::size_t>(accepted)),
			  0);
		ASSERT_EQ(snd_pcm_drain(pcm), 0);
		snd_pcm_close(pcm);
		ASSERT_TRUE(reader.wait_eof());
		EXPECT_TRUE(same_bytes(reader.data(), audio)) << snd_pcm_format_name(c.format) << " x" << c.channels;
	}
}

// A lead-in larger than the FIFO goes in as the reader makes room, whole,
// without holding up the start, and the stream follows it.
TEST(FlowControl, LeadInLargerThanTheFifoArrivesWhole)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "lead_in_frames 16384")), 0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_FLOAT64_LE, 16), 0);
	const auto audio = pattern(128 * 1000);
	ASSERT_EQ(write_all(pcm, audio.data(), 1000), 0);
	ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
	ASSERT_EQ(peek.queued(), peek.capacity()) << "the FIFO, filled with silence";
	snd_pcm_sframes_t delay = 0;
	ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
	EXPECT_EQ(delay, 16384 + 1000) << "the lead-in plays first";
	fifo_reader reader(fifo.path);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);
	snd_pcm_close(pcm);
	ASSERT_TRUE(reader.wait_eof());
	std::vector<std::uint8_t> expected(16384 * 128, 0);
	expected.insert(expected.end(), audio.begin(), audio.end());
	EXPECT_TRUE(same_bytes(reader.data(), expected));
}

// ---- Drain ----

TEST(Drain, WaitsForASlowReaderAndEndsSoonAfterTheLastByte)
{
	scratch_fifo fifo;
	const auto audio = pattern(4 * 48000 / 2); // half a second of 16-bit stereo
	// About 1 MB/s: the FIFO and the ring stay full until the end.
	fifo_reader reader(fifo.path, 4096, [](std::size_t) {
		std::this_thread::sleep_for(4ms);
		return true;
	});
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 8192), 0);
	ASSERT_EQ(write_all(pcm, audio.data(), audio.size() / 4), 0);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);
	const auto drained = std::chrono::steady_clock::now();
	const auto last_byte = reader.time_reached(audio.size());
	EXPECT_LE(last_byte, drained) << "the drain returned before the reader had everything";
	EXPECT_LT(drained - last_byte, 1s);
	snd_pcm_close(pcm);
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(reader.data() == audio);
}

// Everything fits in the FIFO before the drain starts, so the ring is empty
// when it does: the drain must still wait for the reader, and the stop that
// ends it must not clear what the reader has yet to read.
TEST(Drain, AllInTheFifoAlreadyStillWaitsForTheReader)
{
	struct layout {
		const char *what;
		unsigned periods;
	};
	for (const layout &l : {layout{"four periods", 4}, layout{"a single period", 1}}) {
		scratch_fifo fifo;
		snd_pcm_t *pcm = nullptr;
		ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 65536")), 0);
		ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 4096 / l.periods,
				 4096),
			  0);
		const auto audio = pattern(4 * 3000);
		ASSERT_EQ(write_all(pcm, audio.data(), 3000), 0);
		ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
		fifo_peek peek(fifo.path);
		ASSERT_EQ(peek.queued(), static_cast<int>(audio.size())) << l.what;

		std::promise<pthread_t> drainer;
		auto drained = std::async(std::launch::async, [&] {
			drainer.set_value(pthread_self());
			return snd_pcm_drain(pcm);
		});
		const pthread_t thread = drainer.get_future().get();
		// Nobody reads: the drain has to be still waiting, asleep, a while later.
		EXPECT_EQ(drained.wait_for(300ms), std::future_status::timeout) << l.what;
		EXPECT_LT(thread_cpu_seconds(thread), 0.1) << l.what << ": the waiting drain spins";

		fifo_reader reader(fifo.path);
		ASSERT_EQ(drained.wait_for(10s), std::future_status::ready) << l.what;
		EXPECT_EQ(drained.get(), 0);
		snd_pcm_close(pcm);
		ASSERT_TRUE(reader.wait_eof());
		EXPECT_TRUE(reader.data() == audio) << l.what;
	}
}

TEST(Drain, NonBlockingReportsEagainUntilTheReaderHasRead)
{
	scratch_fifo fifo;
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	// alsa-lib's own drain honours only snd_pcm_nonblock, not the open mode.
	ASSERT_EQ(snd_pcm_nonblock(pcm, 1), 0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
	const auto audio = pattern(4 * 1000);
	ASSERT_EQ(snd_pcm_writei(pcm, audio.data(), 1000), 1000);
	EXPECT_EQ(snd_pcm_drain(pcm), -EAGAIN);
	fifo_reader reader(fifo.path);
	ASSERT_TRUE(reader.wait_for(audio.size()));
	ASSERT_EQ(snd_pcm_nonblock(pcm, 0), 0);
	EXPECT_EQ(snd_pcm_drain(pcm), 0);
	EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP);
	snd_pcm_close(pcm);
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(reader.data() == audio);
}

// ---- Whose FIFO it is ----

// A FIFO (or a link to one) in a world-writable sticky folder that is
// neither the player's nor the folder owner's may have been planted there by
// another user to listen: it is refused at open, as the kernel refuses such
// files to opens that create. Everything else plays as before. Owners are
// set with chown, so the rows need root.
struct owner_case {
	const char *what;
	uid_t folder_owner;
	mode_t folder_mode;
	uid_t fifo_owner;
	// A link at the path, in the folder, owned by this user, to the FIFO in
	// a plain folder of the FIFO's owner; none if 0.
	bool via_link;
	uid_t link_owner;
	bool refused;
	const char *owner_named; // in the refusal: "fifo" or "symbolic link"
};

void PrintTo(const owner_case &c, std::ostream *os)
{
	*os << c.what;
}

class Planted : public ::testing::TestWithParam<owner_case> {};

constexpr uid_t root_uid = 0;
constexpr uid_t daemon_uid = 1;
constexpr uid_t nobody_uid = 65534;

TEST_P(Planted, RefusedOnlyWhenAnotherUserMayHavePutItThere)
{
	const owner_case &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "giving files to other users needs root";
	scratch_fifo scratch;
	// The scratch folder is private: other users reach nothing in it, and the
	// rows only need their owners.
	const std::string folder = scratch.dir + "/shared";
	const std::string elsewhere = scratch.dir + "/elsewhere";
	ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
	ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
	ASSERT_EQ(chown(folder.c_str(), c.folder_owner, 0), 0);
	ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
	const std::string path = folder + "/tarnelofifo";
	const std::string fifo = c.via_link ? elsewhere + "/fifo" : path;
	ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
	ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
	ASSERT_EQ(chown(fifo.c_str(), c.fifo_owner, 0), 0);
	if (c.via_link) {
		ASSERT_EQ(chown(elsewhere.c_str(), c.fifo_owner, 0), 0);
		ASSERT_EQ(symlink("../elsewhere/fifo", path.c_str()), 0);
		ASSERT_EQ(lchown(path.c_str(), c.link_owner, 0), 0);
	}
	fifo_reader listener(fifo);
	message_capture messages;
	snd_pcm_t *pcm = nullptr;
	const int err = open_pcm(&pcm, pcm_config("test", fifo_key(path)));
	if (c.refused) {
		EXPECT_EQ(err, -EACCES) << c.what;
		EXPECT_EQ(pcm, nullptr);
		const std::string owner = c.fifo_owner == nobody_uid ? "nobody (uid 65534)" : "daemon (uid 1)";
		EXPECT_TRUE(messages.contains("Refusing " + path + ": its " + c.owner_named + " belongs to " + owner +
					      ", in a world-writable sticky folder, so another user may be listening. "
					      "Make the fifo yourself, or put it in a folder that is not world-writable, "
					      "such as /run/stream"))
			<< c.what << "; got:\n"
			<< messages.joined();
		EXPECT_EQ(listener.stop().size(), 0U);
		return;
	}
	ASSERT_EQ(err, 0) << c.what << "; got:\n" << messages.joined();
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
	const bytes audio = pattern(4 * 4800, 71);
	ASSERT_EQ(write_all(pcm, audio.data(), 4800), 0);
	EXPECT_EQ(snd_pcm_drain(pcm), 0);
	snd_pcm_close(pcm);
	ASSERT_TRUE(listener.wait_eof());
	EXPECT_TRUE(same_bytes(listener.data(), audio)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
	Table, Planted,
	::testing::Values(
		owner_case{"another user's FIFO in a sticky world-writable folder of root's, as in /tmp", root_uid, 01777,
			   nobody_uid, false, 0, true, "fifo"},
		owner_case{"another user's FIFO in a sticky world-writable folder of a third user's", daemon_uid, 01777,
			   nobody_uid, false, 0, true, "fifo"},
		owner_case{"the player's own FIFO there", daemon_uid, 01777, root_uid, false, 0, false, ""},
		owner_case{"the folder owner's FIFO there, as root's in /tmp", daemon_uid, 01777, daemon_uid, false, 0,
			   false, ""},
		owner_case{"another user's FIFO in a world-writable folder that is not sticky", root_uid, 0777, nobody_uid,
			   false, 0, false, ""},
		owner_case{"another user's FIFO in a sticky folder only its group may write", root_uid, 01775, nobody_uid,
			   false, 0, false, ""},
		owner_case{"another user's link there, to that user's FIFO in a folder of its own", root_uid, 01777,
			   nobody_uid, true, nobody_uid, true, "symbolic link"},
		owner_case{"the player's own link there, to another user's FIFO elsewhere", root_uid, 01777, nobody_uid,
			   true, root_uid, false, ""}),
	[](const auto &info) {
		std::string name = info.param.what;
		std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
		return name;
	});

// What the path names is decided on what was found, never looked up again:
// a path that another program swaps between a FIFO and a regular file, as
// fast as it can, while the PCM is opened over and over, never gets the file
// opened (its watch sees no open), and every open either has the FIFO or
// says the path is not one.
TEST(Opening, APathSwappedUnderTheOpenNeverOpensWhatWasNotChecked)
{
	scratch_fifo fifo;
	const std::string decoy = fifo.dir + "/decoy";
	{
		std::ofstream(decoy) << "not a fifo";
	}
	const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(watch, 0);
	ASSERT_GE(inotify_add_watch(watch, decoy.c_str(), IN_OPEN), 0);
	std::atomic<bool> done{false};
	std::atomic<long> swaps{0};
	std::thread swapper([&] {
		while (!done) {
			if (renameat2(AT_FDCWD, fifo.path.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0)
				++swaps;
		}
	});
	const std::string config = pcm_config("test", fifo_key(fifo.path));
	int opened = 0, refused = 0, other = 0;
	for (int i = 0; i < 2000; ++i) {
		message_capture messages;
		snd_pcm_t *pcm = nullptr;
		const int err = open_pcm(&pcm, config);
		if (err == 0) {
			++opened;
			snd_pcm_close(pcm);
		} else if (err == -EINVAL && messages.contains("Output " + fifo.path + " is not a fifo")) {
			++refused;
		} else {
			++other;
		}
	}
	done = true;
	swapper.join();
	char events[4096];
	const ssize_t seen = read(watch, events, sizeof events);
	close(watch);
	EXPECT_LT(seen, 0) << "the decoy was opened";
	EXPECT_EQ(other, 0);
	EXPECT_GT(swaps.load(), 0);
	EXPECT_EQ(opened + refused, 2000);
}

// ---- Stop, restart and new hardware parameters ----

TEST(Stop, ClearOnDropEmptiesTheFifoOnlyWhenOn)
{
	struct clear_case {
		const char *key;
		bool clears;
	};
	// alsa-lib's boolean words, in any case, quoted or not, and its
	// integers.
	const clear_case cases[] = {
		{"", true},
		{"clear_on_drop \"true\"", true},	{"clear_on_drop true", true},	{"clear_on_drop \"TRUE\"", true},
		{"clear_on_drop \"yes\"", true},	{"clear_on_drop on", true},	{"clear_on_drop \"On\"", true},
		{"clear_on_drop \"1\"", true},	{"clear_on_drop 1", true},	{"clear_on_drop \"false\"", false},
		{"clear_on_drop false", false},	{"clear_on_drop \"no\"", false}, {"clear_on_drop NO", false},
		{"clear_on_drop \"off\"", false}, {"clear_on_drop \"0\"", false}, {"clear_on_drop 0", false},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		snd_pcm_t *pcm = nullptr;
		ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + c.key)), 0);
		ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
		const auto audio = pattern(20000);
		ASSERT_EQ(write_all(pcm, audio.data(), 5000), 0);
		ASSERT_EQ(peek.queued(), 20000) << c.key;
		ASSERT_EQ(snd_pcm_drop(pcm), 0);
		// Cleared: no more than a card plays in the moment since the start.
		if (c.clears)
			EXPECT_LE(peek.queued(), 4 * 480) << "'" << c.key << "'";
		else
			EXPECT_EQ(peek.queued(), 20000) << "'" << c.key << "'";
		snd_pcm_close(pcm);
	}
}

// alsa-lib frees the hardware parameters before each new set on the same
// handle, as aplay does for every file: the stream goes on in the new
// format into the same FIFO, and the reader sees end of file only at close.
TEST(Restart, NewHardwareParametersAndPrepareAfterDrainPlayOn)
{
	scratch_fifo fifo;
	fifo_reader reader(fifo.path);
	message_capture messages;
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "lead_in_frames 8 debug 1")), 0);

	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
	const auto first = pattern(4 * 3000, 1);
	ASSERT_EQ(write_all(pcm, first.data(), 3000), 0);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);

	ASSERT_EQ(snd_pcm_prepare(pcm), 0); // a finished drain can start again
	const auto second = pattern(4 * 500, 2);
	ASSERT_EQ(write_all(pcm, second.data(), 500), 0);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);

	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S24_3LE, 1), 0);
	const auto third = pattern(3 * 7001, 3);
	ASSERT_EQ(write_all(pcm, third.data(), 7001), 0);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);
	EXPECT_TRUE(messages.contains("PCM test free called, keeping FIFO " + fifo.path + " open. State is SETUP"))
		<< messages.joined();

	EXPECT_FALSE(reader.wait_eof(100ms)) << "end of file before the PCM was closed";
	snd_pcm_close(pcm);
	ASSERT_TRUE(reader.wait_eof());

	std::vector<std::uint8_t> expected(4 * 8, 0);
	expected.insert(expected.end(), first.begin(), first.end());
	expected.insert(expected.end(), 4 * 8, 0);
	expected.insert(expected.end(), second.begin(), second.end());
	expected.insert(expected.end(), 3 * 8, 0);
	expected.insert(expected.end(), third.begin(), third.end());
	EXPECT_TRUE(reader.data() == expected);
}

// ---- Poll ----

TEST(Poll, OneDescriptorAndForeignOnesRefused)
{
	scratch_fifo fifo;
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
	ASSERT_EQ(snd_pcm_poll_descriptors_count(pcm), 1);
	pollfd pfds[3] = {};
	ASSERT_EQ(snd_pcm_poll_descriptors(pcm, pfds, 3), 1) << "room for more than one is fine";
	EXPECT_EQ(pfds[0].events, POLLIN) << "the wait set: room in the FIFO, or a stop";
	unsigned short revents = 0xffff;
	pfds[0].revents = POLLOUT;
	EXPECT_EQ(snd_pcm_poll_descriptors_revents(pcm, pfds, 1, &revents), 0);
	EXPECT_EQ(revents, POLLOUT) << "a prepared stream is always writable";
	EXPECT_EQ(snd_pcm_poll_descriptors_revents(pcm, pfds, 2, &revents), -EINVAL);
	pollfd foreign = {STDIN_FILENO, POLLOUT, POLLOUT};
	EXPECT_EQ(snd_pcm_poll_descriptors_revents(pcm, &foreign, 1, &revents), -EINVAL);
	snd_pcm_close(pcm);
}

// ---- Resources ----

// With the descriptor limit reached at each step of the open in turn, the
// open fails with -EMFILE, says which descriptor it could not get, and
// closes the ones it had.
TEST(Resources, OutOfDescriptorsAtEachStep)
{
	scratch_fifo fifo, other;
	const std::string config = pcm_config("test", fifo_key(fifo.path));
	snd_pcm_t *warm = nullptr;
	// alsa-lib loads the module once. A second PCM on the same FIFO would
	// find it busy.
	ASSERT_EQ(open_pcm(&warm, pcm_config("test", fifo_key(other.path))), 0);
	const int fds = open_fd_count();
	rlimit saved{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	int highest = 0;
	for (int fd = 0; fd < 4096; ++fd)
		if (fcntl(fd, F_GETFD) != -1)
			highest = fd;

	// The limit bounds descriptor numbers, and new descriptors fill the
	// lowest free numbers first: every limit up to a few past the highest
	// open descriptor leaves a different number of them free.
	std::set<std::string> seen;
	for (int limit = 3; limit <= highest + 8; ++limit) {
		message_capture messages;
		rlimit tight = saved;
		tight.rlim_cur = static_cast<rlim_t>(limit);
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
		snd_pcm_t *pcm = nullptr;
		const int err = open_pcm(&pcm, config);
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
		if (err == 0) {
			snd_pcm_close(pcm);
			continue;
		}
		EXPECT_EQ(err, -EMFILE) << limit;
		for (const auto &line : messages.lines())
			seen.insert(line);
		EXPECT_EQ(open_fd_count(), fds) << limit;
	}
	EXPECT_TRUE(seen.count("Failed to open output fifo " + fifo.path));
	EXPECT_TRUE(seen.count("Failed to create timer fd"));
	EXPECT_TRUE(seen.count("Failed to create poll fd"));
	snd_pcm_close(warm);
}

// Opening and closing many times, succeeding or failing, leaves no
// descriptor behind and does not grow the heap.
TEST(Resources, NothingLeftBehind)
{
	scratch_fifo fifo;
	const std::string configs[] = {
		pcm_config("test", fifo_key(fifo.path) + "lead_in_frames 64"),
		pcm_config("test", fifo_key(fifo.dir + "/absent")),
		pcm_config("test", fifo_key(fifo.dir)),
		pcm_config("test", fifo_key("/dev/null")),
		pcm_config("test", fifo_key(fifo.path) + "format_1 \"nonsense\""),
	};
	const auto cycle = [&] {
		message_capture quiet;
		for (const auto &config : configs) {
			fifo_reader reader(fifo.path);
			snd_pcm_t *pcm = nullptr;
			if (open_pcm(&pcm, config) != 0)
				continue;
			ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
			const auto audio = pattern(4 * 100);
			ASSERT_EQ(write_all(pcm, audio.data(), 100), 0);
			ASSERT_EQ(snd_pcm_drain(pcm), 0);
			ASSERT_EQ(snd_pcm_close(pcm), 0);
		}
	};
	cycle(); // alsa-lib keeps the loaded module and some caches
	const int fds = open_fd_count();
	const auto heap = mallinfo2().uordblks;
	constexpr int cycles = 50;
	for (int i = 0; i < cycles; ++i)
		cycle();
	EXPECT_EQ(open_fd_count(), fds);
	// The dynamic loader keeps a few bytes per load of the module; a lost
	// instance or path would be hundreds.
	const std::size_t opens = cycles * std::size(configs);
	EXPECT_LT(mallinfo2().uordblks, heap + opens * 64) << "the heap grows with every open";
}
