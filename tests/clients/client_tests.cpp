// SPDX-License-Identifier: LGPL-2.1-or-later
// The programs people play with, through the built module: aplay, speaker-test,
// sox, alsa-lib's plug PCM around the plugin, and arecord (refused). Each
// runs as its own process with a configuration file; a reader thread of this
// process drains the FIFO, and what it got is compared with what was played.
#include "process.hpp"
#include "tarnelo_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

using namespace tarnelo_test;
using namespace std::chrono_literals;

namespace {


struct wav_shape {
	snd_pcm_format_t format; // U8, S16_LE, S24_3LE, S32_LE or FLOAT_LE
	unsigned channels;
	unsigned rate;
	std::size_t frames;
};

void PrintTo(const wav_shape &s, std::ostream *os)
{
	*os << snd_pcm_format_name(s.format) << " x" << s.channels << " " << s.rate << " Hz, " << s.frames
	    << " frames";
}

std::size_t frame_bytes(snd_pcm_format_t format, unsigned channels)
{
	return static_cast<std::size_t>(snd_pcm_format_physical_width(format)) / 8 * channels;
}

void put_le(std::string &out, std::uint32_t value, int size)
{
	for (int i = 0; i < size; ++i)
		out += static_cast<char>((value >> (8 * i)) & 0xff);
}

struct wav_file {
	std::string path;
	wav_shape shape;
	bytes data; // the sample data, as a reader of the FIFO should get it
};

// A WAV file of pattern bytes: any byte sequence is valid sample data.
wav_file make_wav(const std::string &dir, const std::string &name, const wav_shape &shape, std::uint32_t seed)
{
	const auto block = static_cast<std::uint32_t>(frame_bytes(shape.format, shape.channels));
	const auto bits = static_cast<std::uint32_t>(snd_pcm_format_physical_width(shape.format));
	wav_file w{dir + "/" + name + ".wav", shape, pattern(shape.frames * block, seed)};
	const auto size = static_cast<std::uint32_t>(w.data.size());
	std::string h = "RIFF";
	put_le(h, 36 + size, 4);
	h += "WAVEfmt ";
	put_le(h, 16, 4);
	put_le(h, shape.format == SND_PCM_FORMAT_FLOAT_LE ? 3 : 1, 2);
	put_le(h, shape.channels, 2);
	put_le(h, shape.rate, 4);
	put_le(h, shape.rate * block, 4);
	put_le(h, block, 2);
	put_le(h, bits, 2);
	h += "data";
	put_le(h, size, 4);
	std::ofstream out(w.path, std::ios::binary);
	out.write(h.data(), static_cast<std::streamsize>(h.size()));
	out.write(reinterpret_cast<const char *>(w.data.data()), static_cast<std::streamsize>(w.data.size()));
	return w;
}

bytes silence(snd_pcm_format_t format, unsigned channels, std::size_t frames)
{
	bytes b(frames * frame_bytes(format, channels));
	if (frames != 0)
		snd_pcm_format_set_silence(format, b.data(), static_cast<unsigned>(frames * channels));
	return b;
}

// Every "period_size : N" of the setup dumps a client printed, in order.
std::vector<std::size_t> period_sizes(const std::string &text)
{
	static const std::regex re(R"(period_size\s*:\s*(\d+))");
	std::vector<std::size_t> sizes;
	for (std::sregex_iterator i(text.begin(), text.end(), re), end; i != end; ++i)
		sizes.push_back(std::stoul((*i)[1]));
	return sizes;
}

// aplay writes whole periods: the last one of each file is filled up with
// the format's silence.
bytes aplay_padded(const wav_file &w, std::size_t period)
{
	bytes b = w.data;
	const std::size_t padded = (w.shape.frames + period - 1) / period * period;
	const bytes pad = silence(w.shape.format, w.shape.channels, padded - w.shape.frames);
	b.insert(b.end(), pad.begin(), pad.end());
	return b;
}

// A reader that takes 4 KiB a millisecond: the FIFO stays full, so every
// drain has to wait for it and any early stop would lose bytes.
std::function<bool(std::size_t)> slow_pace()
{
	return [](std::size_t) {
		std::this_thread::sleep_for(1ms);
		return true;
	};
}

class ClientTest : public ::testing::Test {
protected:
	scratch_fifo fifo;

	std::string tarnelo(const std::string &name, const std::string &keys = "") const
	{
		return "pcm." + name + " { type tarnelofifo fifo \"" + fifo.path + "\" " + keys + " }\n";
	}
	std::string config(const std::string &pcms) const { return write_client_config(fifo.dir, pcms); }
	std::string log(const std::string &name) const { return fifo.dir + "/" + name; }
};

} // namespace

// ---- aplay ----

struct aplay_case {
	const char *what;
	std::vector<std::string> options;
	bool slow_reader;
};

void PrintTo(const aplay_case &c, std::ostream *os)
{
	*os << c.what;
}

class Aplay : public ClientTest, public ::testing::WithParamInterface<aplay_case> {};

// Several files in one run, each in its own format: aplay sets new hardware
// parameters for each, drains at the end of each, and the reader gets every
// file's frames one after the other. clear_on_drop stays at its default (on):
// aplay drains, so nothing may be lost to the stop that ends each drain.
TEST_P(Aplay, SeveralFilesArriveOneAfterTheOther)
{
	const aplay_case &c = GetParam();
	const wav_shape shapes[] = {{SND_PCM_FORMAT_S16_LE, 2, 48000, 20011},
				  {SND_PCM_FORMAT_S24_3LE, 1, 44100, 15013},
				  {SND_PCM_FORMAT_U8, 2, 22050, 9001},
				  {SND_PCM_FORMAT_S32_LE, 6, 96000, 4001},
				  {SND_PCM_FORMAT_FLOAT_LE, 1, 8000, 777}};
	std::vector<wav_file> files;
	std::vector<std::string> argv = {"aplay", "-v", "-D", "t"};
	argv.insert(argv.end(), c.options.begin(), c.options.end());
	for (std::size_t i = 0; i < std::size(shapes); ++i) {
		files.push_back(make_wav(fifo.dir, "in" + std::to_string(i), shapes[i], static_cast<std::uint32_t>(i + 1)));
		argv.push_back(files.back().path);
	}
	const std::string conf = config(tarnelo("t"));
	fifo_reader reader(fifo.path, 4096, c.slow_reader ? slow_pace() : nullptr);

	const child_result r = run(argv, conf, log("aplay"));
	ASSERT_TRUE(r.ok()) << describe(r);
	ASSERT_TRUE(reader.wait_eof(30s)) << "the reader saw no end of file after aplay ended";

	const auto periods = period_sizes(r.out + r.err);
	ASSERT_EQ(periods.size(), files.size()) << describe(r);
	bytes expected;
	for (std::size_t i = 0; i < files.size(); ++i) {
		const bytes b = aplay_padded(files[i], periods[i]);
		expected.insert(expected.end(), b.begin(), b.end());
	}
	EXPECT_TRUE(same_bytes(reader.data(), expected));
}

INSTANTIATE_TEST_SUITE_P(
	Clients, Aplay,
	::testing::Values(aplay_case{"rw", {}, false}, aplay_case{"mmap", {"-M"}, false},
			  aplay_case{"nonblocking", {"-N"}, false}, aplay_case{"mmap_nonblocking", {"-M", "-N"}, false},
			  // The smallest ring the plugin allows for most of the formats.
			  aplay_case{"small_buffer", {"--buffer-size=256", "--period-size=128"}, false},
			  aplay_case{"large_buffer", {"--buffer-size=131072"}, false},
			  aplay_case{"slow_reader", {}, true},
			  aplay_case{"slow_reader_nonblocking", {"-N"}, true},
			  aplay_case{"slow_reader_mmap_small_buffer", {"-M", "--buffer-size=256", "--period-size=128"},
				     true}),
	[](const auto &info) { return std::string(info.param.what); });

// ---- speaker-test ----

struct speaker_case {
	const char *what;
	unsigned channels;
	const char *test; // sine or pink
	snd_pcm_format_t format;
	unsigned rate;
	std::vector<std::string> options;
};

void PrintTo(const speaker_case &c, std::ostream *os)
{
	*os << c.what;
}

class SpeakerTest : public ClientTest, public ::testing::WithParamInterface<speaker_case> {};

// speaker-test sounds one channel at a time, rate * 3 / period_size whole
// periods each, and leaves the others silent. So what arrives is whole frames,
// as many as it played, in one segment per channel in which exactly one
// channel carries sound: a frame that slipped by a byte would show at once.
// clear_on_drop is "false": speaker-test stops each channel without a drain,
// which would otherwise throw away what the reader had not read yet.
TEST_P(SpeakerTest, WholeFramesOneChannelAtATime)
{
	const speaker_case &c = GetParam();
	const std::string conf = config(tarnelo("t", "clear_on_drop \"false\""));
	fifo_reader reader(fifo.path);
	std::vector<std::string> argv = {"speaker-test", "-D",	   "t",
					 "-c",		 std::to_string(c.channels),
					 "-t",		 c.test,
					 "-F",		 snd_pcm_format_name(c.format),
					 "-r",		 std::to_string(c.rate),
					 "-l",		 "1"};
	argv.insert(argv.end(), c.options.begin(), c.options.end());
	const child_result r = run(argv, conf, log("speaker-test"));
	ASSERT_TRUE(r.ok()) << describe(r);
	ASSERT_TRUE(reader.wait_eof(30s));

	std::smatch m;
	ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(was set period_size = (\d+))"))) << describe(r);
	const std::size_t period = std::stoul(m[1]);
	const std::size_t per_channel = c.rate * 3 / period * period;
	const std::size_t frame = frame_bytes(c.format, c.channels);
	const std::size_t sample = frame / c.channels;
	const bytes got = reader.data();
	ASSERT_EQ(got.size() % frame, 0u) << "not a whole number of frames";
	ASSERT_EQ(got.size() / frame, per_channel * c.channels) << "period " << period;

	const bytes quiet = silence(c.format, 1, 1);
	std::set<unsigned> sounded;
	for (unsigned seg = 0; seg < c.channels; ++seg) {
		std::vector<std::size_t> loud(c.channels, 0);
		for (std::size_t f = seg * per_channel; f < (seg + 1) * per_channel; ++f)
			for (unsigned ch = 0; ch < c.channels; ++ch)
				if (!std::equal(quiet.begin(), quiet.end(), got.begin() + static_cast<std::ptrdiff_t>(f * frame + ch * sample)))
					++loud[ch];
		unsigned active = c.channels;
		for (unsigned ch = 0; ch < c.channels; ++ch) {
			if (loud[ch] > per_channel * 9 / 10)
				active = ch;
			else
				EXPECT_EQ(loud[ch], 0u) << "segment " << seg << ", channel " << ch;
		}
		ASSERT_LT(active, c.channels) << "segment " << seg << " has no sounding channel";
		sounded.insert(active);
	}
	EXPECT_EQ(sounded.size(), c.channels) << "every channel sounds in a segment of its own";
}

INSTANTIATE_TEST_SUITE_P(
	Clients, SpeakerTest,
	::testing::Values(speaker_case{"stereo_sine_S16_LE", 2, "sine", SND_PCM_FORMAT_S16_LE, 48000, {}},
			  speaker_case{"six_pink_S32_LE", 6, "pink", SND_PCM_FORMAT_S32_LE, 44100, {}},
			  speaker_case{"eight_sine_S24_3LE", 8, "sine", SND_PCM_FORMAT_S24_3LE, 48000, {}},
			  speaker_case{"mono_pink_FLOAT_LE", 1, "pink", SND_PCM_FORMAT_FLOAT_LE, 16000,
				       {"-b", "100000", "-p", "25000"}},
			  // 20 ms ring in 5 ms periods: many small periods per channel.
			  speaker_case{"stereo_sine_small_periods", 2, "sine", SND_PCM_FORMAT_S16_LE, 48000,
				       {"-b", "20000", "-p", "5000"}}),
	[](const auto &info) { return std::string(info.param.what); });

// ---- sox ----

struct sox_case {
	const char *what;
	wav_shape shape;
	const char *keys; // extra keys of the tarnelofifo PCM
	bool slow_reader;
};

void PrintTo(const sox_case &c, std::ostream *os)
{
	*os << c.what;
}

class Sox : public ClientTest, public ::testing::WithParamInterface<sox_case> {};

// sox plays in the file's own format when the device offers it, and fills
// its last period with silence: the reader gets the file's bytes, then only
// silence, in whole frames. Default clear_on_drop: sox drains at the end.
TEST_P(Sox, PlaysTheFileBytesThrough)
{
	const sox_case &c = GetParam();
	const wav_file w = make_wav(fifo.dir, "in", c.shape, 7);
	const std::string conf = config(tarnelo("t", c.keys));
	fifo_reader reader(fifo.path, 4096, c.slow_reader ? slow_pace() : nullptr);
	const child_result r = run({"sox", "-q", w.path, "-t", "alsa", "t"}, conf, log("sox"));
	ASSERT_TRUE(r.ok()) << describe(r);
	ASSERT_TRUE(reader.wait_eof(30s));

	const bytes got = reader.data();
	const std::size_t frame = frame_bytes(c.shape.format, c.shape.channels);
	ASSERT_GE(got.size(), w.data.size());
	EXPECT_TRUE(same_bytes(bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(w.data.size())), w.data));
	const std::size_t pad_frames = (got.size() - w.data.size()) / frame;
	EXPECT_EQ(got.size() % frame, 0u);
	EXPECT_LT(pad_frames, c.shape.rate) << "more than a second of padding";
	EXPECT_TRUE(same_bytes(bytes(got.begin() + static_cast<std::ptrdiff_t>(w.data.size()), got.end()),
			       silence(c.shape.format, c.shape.channels, pad_frames)));
}

INSTANTIATE_TEST_SUITE_P(
	Clients, Sox,
	::testing::Values(sox_case{"S16_LE_stereo", {SND_PCM_FORMAT_S16_LE, 2, 48000, 24007}, "", false},
			  sox_case{"U8_mono_slow_reader", {SND_PCM_FORMAT_U8, 1, 8000, 40001}, "", true},
			  // sox would pick S24_LE for 24-bit data; offering only the
			  // packed form keeps the bytes as they are in the file.
			  sox_case{"S24_3LE_only_offered", {SND_PCM_FORMAT_S24_3LE, 2, 44100, 10007},
				   "format_0 \"S24_3LE\"", false},
			  sox_case{"S32_LE_four_channels", {SND_PCM_FORMAT_S32_LE, 4, 96000, 9999}, "", true}),
	[](const auto &info) { return std::string(info.param.what); });

// ---- alsa-lib's plug PCM around the plugin ----

enum class conversion { none, duplicate_mono, u8_to_s16, rate };

struct plug_case {
	const char *what;
	wav_shape shape;
	conversion kind;
};

void PrintTo(const plug_case &c, std::ostream *os)
{
	*os << c.what;
}

// What plug makes of S16_LE/U8 input at 48 kHz for an S16_LE stereo slave:
// mono is copied to both channels, U8 becomes (u - 128) << 8.
bytes plug_converted(const bytes &in, const wav_shape &shape)
{
	bytes out;
	const std::size_t sample = frame_bytes(shape.format, 1);
	for (std::size_t i = 0; i < in.size(); i += sample) {
		std::uint8_t s16[2];
		if (shape.format == SND_PCM_FORMAT_U8) {
			s16[0] = 0;
			s16[1] = static_cast<std::uint8_t>(in[i] ^ 0x80);
		} else {
			s16[0] = in[i];
			s16[1] = in[i + 1];
		}
		for (unsigned copies = shape.channels == 1 ? 2 : 1; copies > 0; --copies)
			out.insert(out.end(), s16, s16 + 2);
	}
	return out;
}

class Plug : public ClientTest, public ::testing::WithParamInterface<plug_case> {};

// Whatever aplay plays through plug, the FIFO gets S16_LE stereo at 48 kHz:
// exactly the converted bytes where the conversion is exact, and as many
// whole frames as the duration asks for where the rate changes.
TEST_P(Plug, FifoGetsTheSlaveFormat)
{
	const plug_case &c = GetParam();
	const wav_file w = make_wav(fifo.dir, "in", c.shape, 11);
	const std::string conf =
		config(tarnelo("t") + "pcm.p { type plug slave { pcm \"t\" format S16_LE rate 48000 channels 2 } }\n");
	fifo_reader reader(fifo.path);
	const child_result r = run({"aplay", "-v", "-D", "p", w.path}, conf, log("aplay"));
	ASSERT_TRUE(r.ok()) << describe(r);
	ASSERT_TRUE(reader.wait_eof(30s));
	EXPECT_NE((r.out + r.err).find("Tarnelo ALSA Fifo Plugin"), std::string::npos)
		<< "the dump shows the plugin under plug\n" << describe(r);

	const auto periods = period_sizes(r.out + r.err);
	ASSERT_GE(periods.size(), 1u) << describe(r);
	const bytes got = reader.data();
	ASSERT_EQ(got.size() % 4, 0u) << "not whole S16_LE stereo frames";
	const bytes played = aplay_padded(w, periods.front());
	if (c.kind == conversion::rate) {
		const double seconds = static_cast<double>(played.size() / frame_bytes(c.shape.format, c.shape.channels)) /
				       c.shape.rate;
		const double frames = static_cast<double>(got.size() / 4);
		EXPECT_NEAR(frames, seconds * 48000, static_cast<double>(periods.back()))
			<< "within one period of the slave";
	} else {
		EXPECT_TRUE(same_bytes(got, plug_converted(played, c.shape)));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Clients, Plug,
	::testing::Values(plug_case{"no_conversion", {SND_PCM_FORMAT_S16_LE, 2, 48000, 30011}, conversion::none},
			  plug_case{"mono_to_stereo", {SND_PCM_FORMAT_S16_LE, 1, 48000, 30011},
				    conversion::duplicate_mono},
			  plug_case{"U8_to_S16_LE", {SND_PCM_FORMAT_U8, 2, 48000, 30011}, conversion::u8_to_s16},
			  plug_case{"rate_44100", {SND_PCM_FORMAT_S16_LE, 2, 44100, 44100}, conversion::rate},
			  plug_case{"rate_format_channels", {SND_PCM_FORMAT_U8, 1, 22050, 11025}, conversion::rate},
			  plug_case{"rate_up_from_8000", {SND_PCM_FORMAT_S24_3LE, 1, 8000, 12000}, conversion::rate}),
	[](const auto &info) { return std::string(info.param.what); });

// ---- arecord ----

// Capture is refused when the device is opened, directly or through plug,
// with the plugin's message, and arecord gives up at once.
TEST_F(ClientTest, ArecordIsRefused)
{
	const std::string conf =
		config(tarnelo("t") + "pcm.p { type plug slave { pcm \"t\" format S16_LE rate 48000 channels 2 } }\n");
	for (const char *device : {"t", "p"}) {
		const child_result r = run({"arecord", "-D", device, "-f", "S16_LE", "-d", "1", fifo.dir + "/capture.wav"},
					   conf, log(std::string("arecord-") + device), 20s);
		EXPECT_FALSE(r.timed_out) << device;
		EXPECT_EQ(r.signal, 0) << device;
		EXPECT_NE(r.exit_code, 0) << device << "\n" << describe(r);
		EXPECT_NE(r.err.find("The Tarnelo ALSA fifo plugin is playback only"), std::string::npos)
			<< device << "\n" << describe(r);
	}
}
