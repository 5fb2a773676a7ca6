// SPDX-License-Identifier: LGPL-2.1-or-later
// The players people run (mpv, ffplay, GStreamer, ogg123, PortAudio, mpg123,
// MPlayer, PulseAudio) playing a short file through the installed device
// tarnelofifo:<fifo> into a reader that takes 48 kHz S16_LE stereo at real
// time, 1920 bytes every 10 ms, as a sound card would. What arrives must be
// the decoded file, byte for byte, apart from whole frames of silence the
// player itself adds before or after, with no short read in between.
//
// Each case also runs on alsa-lib's own route, a file PCM over null pointed
// at the same FIFO: it checks the harness, since that route loses nothing.
//
// TARNELO_MODULE_OVERRIDE=/path/to/module.so tests another build of the
// module; TARNELO_PLAYERS_TRACE=DIR leaves in DIR, per test, every stream
// call the player made into alsa-lib and the module's lifecycle trace
// (debug 1), with times (alsa_call_trace.cpp).
#include "process.hpp"
#include "tarnelo_test.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <unordered_map>

using namespace tarnelo_test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned rate = 48000;
constexpr std::size_t frame_size = 4; // S16_LE stereo
constexpr std::size_t bytes_per_second = rate * frame_size;
constexpr std::size_t tick_bytes = 1920; // 10 ms
constexpr std::int64_t tick_ns = 10'000'000;

std::int64_t now_ns()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string module_under_test()
{
	const char *path = std::getenv("TARNELO_MODULE_OVERRIDE");
	return path != nullptr && *path != 0 ? path : TARNELO_MODULE_PATH;
}

std::string trace_dir()
{
	const char *dir = std::getenv("TARNELO_PLAYERS_TRACE");
	return dir != nullptr ? dir : "";
}

std::string test_name()
{
	const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
	std::string name = std::string(info->test_suite_name()) + "." + info->name();
	std::replace(name.begin(), name.end(), '/', '_');
	return name;
}

// ---- the reader ----

// Opens the FIFO at once (so that the device finds a reader), waits for the
// first byte, then reads at most 1920 bytes every 10 ms on an absolute clock
// started at that byte, recording each read. Ends once finish() was called
// and the FIFO has no writer left, or after `quiet` without a byte.
class realtime_reader {
public:
	struct tick_read {
		std::int64_t at_ns;
		std::size_t n;
		std::size_t before; // bytes read before this read
	};

	explicit realtime_reader(const std::string &path, std::chrono::milliseconds quiet = 1500ms)
		: fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), quiet_ns_(quiet.count() * 1'000'000)
	{
		if (fd_ < 0)
			throw std::runtime_error("cannot open the FIFO for reading");
		thread_ = std::thread([this] { run(); });
	}
	~realtime_reader()
	{
		stop_ = true;
		thread_.join();
		close(fd_);
	}
	realtime_reader(const realtime_reader &) = delete;
	realtime_reader &operator=(const realtime_reader &) = delete;

	// No writer comes back: the next end of file ends the reading.
	void finish() { finish_ = true; }

	bool wait_done(std::chrono::milliseconds timeout)
	{
		std::unique_lock<std::mutex> guard(lock_);
		return changed_.wait_for(guard, timeout, [&] { return done_; });
	}

	// Bytes read so far; safe while reading.
	std::size_t count() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return data_.size();
	}

	// Waits until what was read holds `tail`; false after `timeout`.
	bool wait_contains(const bytes &tail, std::chrono::milliseconds timeout)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		do {
			{
				std::lock_guard<std::mutex> guard(lock_);
				if (std::search(data_.begin(), data_.end(), tail.begin(), tail.end()) != data_.end())
					return true;
			}
			std::this_thread::sleep_for(20ms);
		} while (std::chrono::steady_clock::now() < deadline);
		return false;
	}

	// The rest only once done.
	const bytes &data() const { return data_; }
	const std::vector<tick_read> &reads() const { return reads_; }

	// Bytes the reader has played by time t, as a card plays the chunk it
	// took over the 10 ms that follow.
	double played_at(std::int64_t t) const
	{
		std::lock_guard<std::mutex> guard(lock_);
		const tick_read *last = nullptr;
		for (const auto &r : reads_) {
			if (r.at_ns > t)
				break;
			last = &r;
		}
		if (last == nullptr)
			return 0;
		const double elapsed = static_cast<double>(t - last->at_ns) * 1e-9 * bytes_per_second;
		return static_cast<double>(last->before) + std::min(static_cast<double>(last->n), elapsed);
	}

	std::int64_t first_byte_ns() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return reads_.empty() ? 0 : reads_.front().at_ns;
	}

private:
	void record(std::size_t n, const std::uint8_t *buf)
	{
		std::lock_guard<std::mutex> guard(lock_);
		reads_.push_back({now_ns(), n, data_.size()});
		data_.insert(data_.end(), buf, buf + n);
	}

	void run()
	{
		std::uint8_t buf[tick_bytes];
		// Before the first byte: a player may open and close the device
		// several times (PortAudio probes it), so an end of file here
		// means nothing unless the player is gone.
		for (;;) {
			if (stop_)
				return end();
			const bool gone = finish_;
			pollfd pfd{fd_, POLLIN, 0};
			const int ready = poll(&pfd, 1, 5);
			if (ready > 0 && (pfd.revents & POLLIN))
				break;
			if (gone)
				return end();
			if (ready > 0)
				std::this_thread::sleep_for(2ms); // no writer: POLLHUP at once
		}
		const std::int64_t start = now_ns();
		std::int64_t last_data = start;
		for (std::int64_t k = 1; !stop_; ++k) {
			const ssize_t n = read(fd_, buf, sizeof buf);
			record(n > 0 ? static_cast<std::size_t>(n) : 0, buf);
			const std::int64_t t = now_ns();
			if (n > 0)
				last_data = t;
			else if ((n == 0 && finish_) || t - last_data > quiet_ns_)
				break;
			const std::int64_t next = start + k * tick_ns;
			const timespec ts{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
			while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
			}
		}
		end();
	}

	void end()
	{
		std::lock_guard<std::mutex> guard(lock_);
		done_ = true;
		changed_.notify_all();
	}

	int fd_;
	std::int64_t quiet_ns_;
	mutable std::mutex lock_;
	std::condition_variable changed_;
	bytes data_;
	std::vector<tick_read> reads_;
	bool done_ = false;
	std::atomic<bool> stop_{false};
	std::atomic<bool> finish_{false};
	std::thread thread_;
};

// Reads of less than 1920 bytes after the first read that got a byte and
// before the last one: the device let the reader run dry.
struct short_reads {
	std::size_t count = 0;
	std::vector<std::pair<double, std::size_t>> first; // (seconds after the first byte, size)
	// The longest run of them, in seconds (a pause shows as one).
	double longest_run = 0;
	std::size_t runs = 0;
};

short_reads find_short_reads(const std::vector<realtime_reader::tick_read> &reads)
{
	short_reads s;
	std::size_t first = reads.size(), last = 0;
	for (std::size_t i = 0; i < reads.size(); ++i)
		if (reads[i].n != 0) {
			first = std::min(first, i);
			last = i;
		}
	std::int64_t run_start = -1;
	for (std::size_t i = first + 1; i < last; ++i) {
		if (reads[i].n < tick_bytes) {
			++s.count;
			if (s.first.size() < 8)
				s.first.emplace_back(static_cast<double>(reads[i].at_ns - reads[first].at_ns) * 1e-9, reads[i].n);
			if (run_start < 0) {
				run_start = reads[i].at_ns;
				++s.runs;
			}
			s.longest_run = std::max(s.longest_run, static_cast<double>(reads[i].at_ns - run_start) * 1e-9 + 0.01);
		} else {
			run_start = -1;
		}
	}
	return s;
}

std::string describe(const short_reads &s)
{
	std::ostringstream os;
	os << s.count << " short reads in " << s.runs << " runs (longest " << std::fixed << std::setprecision(2)
	   << s.longest_run << " s)";
	for (const auto &[t, n] : s.first)
		os << "; " << std::setprecision(3) << t << " s: " << n << " bytes";
	return os.str();
}

// ---- what arrived, against the reference ----

struct segment {
	enum kind_t { silence, reference, other } kind;
	std::size_t from, to; // reference: its frames [from, to); else frames of what arrived
	std::size_t frames() const { return to - from; }
};

struct arrival {
	std::vector<segment> segments;
	std::size_t reference_frames = 0;
	bool whole_frames = true;

	// [silence] reference[0, to) [silence]: the frames missing at the end,
	// or nullopt when what arrived has another form.
	std::optional<std::size_t> lost_at_end() const
	{
		std::size_t i = 0;
		if (i < segments.size() && segments[i].kind == segment::silence)
			++i;
		if (i >= segments.size() || segments[i].kind != segment::reference || segments[i].from != 0)
			return std::nullopt;
		const std::size_t to = segments[i].to;
		++i;
		if (i < segments.size() && segments[i].kind == segment::silence)
			++i;
		if (i != segments.size() || !whole_frames)
			return std::nullopt;
		return reference_frames - to;
	}
	bool whole() const { return lost_at_end() == std::size_t{0}; }
	std::size_t lead() const
	{
		return !segments.empty() && segments.front().kind == segment::silence ? segments.front().frames() : 0;
	}
	std::size_t tail() const
	{
		return segments.size() > 1 && segments.back().kind == segment::silence ? segments.back().frames() : 0;
	}

	std::string describe() const
	{
		std::ostringstream os;
		std::size_t total = 0;
		for (const auto &s : segments)
			total += s.frames();
		os << total << " frames" << (whole_frames ? "" : " and a partial frame") << " (reference "
		   << reference_frames << "):";
		for (const auto &s : segments) {
			if (s.kind == segment::reference)
				os << " ref[" << s.from << "," << s.to << ")";
			else
				os << (s.kind == segment::silence ? " silence " : " other ") << s.frames();
		}
		if (const auto lost = lost_at_end())
			os << "; lead " << lead() << ", tail " << tail() << ", lost at the end " << *lost;
		return os.str();
	}
};

struct key16 {
	std::uint64_t a, b;
	bool operator==(const key16 &o) const { return a == o.a && b == o.b; }
};
struct key16_hash {
	std::size_t operator()(const key16 &k) const { return std::hash<std::uint64_t>()(k.a * 0x9e3779b97f4a7c15u ^ k.b); }
};

key16 key_at(const bytes &b, std::size_t offset)
{
	key16 k{};
	std::memcpy(&k.a, b.data() + offset, 8);
	std::memcpy(&k.b, b.data() + offset + 8, 8);
	return k;
}

// Splits what arrived into runs of the reference's frames, of silence (all
// bytes zero) and of anything else.
arrival compare(const bytes &got, const bytes &ref)
{
	arrival a;
	a.reference_frames = ref.size() / frame_size;
	a.whole_frames = got.size() % frame_size == 0;
	std::unordered_map<key16, std::size_t, key16_hash> index;
	for (std::size_t f = 0; (f + 4) * frame_size <= ref.size(); ++f)
		index.emplace(key_at(ref, f * frame_size), f);
	const std::size_t frames = got.size() / frame_size;
	auto add = [&](segment::kind_t kind, std::size_t from, std::size_t to) {
		if (!a.segments.empty() && a.segments.back().kind == kind && kind != segment::reference)
			a.segments.back().to += to - from;
		else
			a.segments.push_back({kind, from, to});
	};
	std::size_t f = 0;
	while (f < frames) {
		if ((f + 4) * frame_size <= got.size()) {
			const auto hit = index.find(key_at(got, f * frame_size));
			if (hit != index.end()) {
				std::size_t r = hit->second, g = f;
				while (g < frames && r < a.reference_frames &&
				       std::memcmp(got.data() + g * frame_size, ref.data() + r * frame_size, frame_size) == 0) {
					++g;
					++r;
				}
				add(segment::reference, hit->second, r);
				f = g;
				continue;
			}
		}
		const bool zero = std::all_of(got.begin() + static_cast<std::ptrdiff_t>(f * frame_size),
					      got.begin() + static_cast<std::ptrdiff_t>((f + 1) * frame_size),
					      [](std::uint8_t b) { return b == 0; });
		add(zero ? segment::silence : segment::other, f, f + 1);
		++f;
	}
	return a;
}

// ---- media ----

void put_le(std::string &out, std::uint32_t value, int size)
{
	for (int i = 0; i < size; ++i)
		out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void write_file(const std::string &path, const std::string &head, const bytes &data)
{
	std::ofstream out(path, std::ios::binary);
	out.write(head.data(), static_cast<std::streamsize>(head.size()));
	out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_wav(const std::string &path, const bytes &pcm)
{
	const auto size = static_cast<std::uint32_t>(pcm.size());
	std::string h = "RIFF";
	put_le(h, 36 + size, 4);
	h += "WAVEfmt ";
	put_le(h, 16, 4);
	put_le(h, 1, 2);
	put_le(h, 2, 2);
	put_le(h, rate, 4);
	put_le(h, rate * frame_size, 4);
	put_le(h, frame_size, 2);
	put_le(h, 16, 2);
	h += "data";
	put_le(h, size, 4);
	write_file(path, h, pcm);
}

// 3 s of white noise at half scale (room for a lossy codec's overshoot).
// Noise makes every 4 frames unique, so any loss, repeat or shift shows.
bytes noise(std::size_t frames)
{
	bytes b = pattern(frames * frame_size, 2024);
	for (std::size_t i = 1; i < b.size(); i += 2)
		b[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(b[i]) / 2);
	return b;
}

void tool(const std::vector<std::string> &argv, const std::string &log)
{
	const child_result r = run(argv, "", log, 60s);
	if (!r.ok())
		throw std::runtime_error("cannot make media with " + argv[0] + ": " + tarnelo_test::describe(r));
}

enum class media { wav, ogg, mp3 };

struct media_file {
	std::string path;
	bytes reference; // what a reader of the FIFO should get
};

// The file a player plays and its decoded PCM. Lossy files are decoded
// by the same library the player uses (libvorbisfile for ogg123, libmpg123
// for mpg123), which gives the same samples bit for bit.
media_file make_media(media kind, const std::string &dir)
{
	const bytes pcm = noise(3 * rate);
	const std::string wav = dir + "/noise.wav";
	write_wav(wav, pcm);
	switch (kind) {
	case media::wav:
		return {wav, pcm};
	case media::ogg: {
		const std::string ogg = dir + "/noise.ogg", raw = dir + "/noise-ogg.raw";
		tool({"oggenc", "-Q", "-q", "4", "-o", ogg, wav}, dir + "/oggenc");
		tool({"oggdec", "-Q", "-R", "-o", raw, ogg}, dir + "/oggdec");
		const std::string s = read_file(raw);
		return {ogg, bytes(s.begin(), s.end())};
	}
	case media::mp3: {
		const std::string mp3 = dir + "/noise.mp3", raw = dir + "/noise-mp3.raw";
		tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", mp3},
		     dir + "/ffmpeg");
		tool({"mpg123", "-q", "-s", mp3}, raw); // -s: the samples on standard output
		const std::string s = read_file(raw + ".out");
		return {mp3, bytes(s.begin(), s.end())};
	}
	}
	throw std::logic_error("media kind");
}

// ---- configuration ----

std::string alsa_conf_text()
{
	return read_file("/usr/share/alsa/alsa.conf");
}

// alsa.conf without its hooks (they would load /etc/alsa/conf.d, where the
// machine's packages route "default" elsewhere, /etc/asound.conf and
// ~/.asoundrc over this file), the module under test, the installed
// device's snippet and the reference route.
std::string write_config(const std::string &dir, const std::string &fifo, const std::string &extra = "")
{
	const std::string path = dir + "/asound.conf";
	std::ofstream out(path);
	out << "</usr/share/alsa/alsa.conf>\n"
	    << "!@hooks []\n"
	    << "pcm_type.tarnelofifo { lib \"" << module_under_test() << "\" }\n"
	    << read_file(TARNELO_SOURCE_DIR "/config/50-tarnelofifo.conf") << "\n"
	    // PortAudio lists only devices without arguments: plain
	    // "tarnelofifo" is the same device with this FIFO.
	    << "defaults.tarnelofifo.fifo \"" << fifo << "\"\n"
	    << "pcm.tarnelo_null { type null }\n"
	    << "pcm.tarnelo_ref { type file slave.pcm \"tarnelo_null\" file \"" << fifo << "\" format \"raw\" }\n";
	if (!trace_dir().empty())
		out << "pcm.tarnelofifo.debug 1\n";
	out << extra;
	return path;
}

enum class route { plugin, reference };

void PrintTo(route r, std::ostream *os)
{
	*os << (r == route::plugin ? "plugin" : "reference");
}

// ---- players ----

enum class ending {
	whole,	// everything arrives
	sdl2,	// SDL2 closes after a fixed wait: at most the bound below is lost
	drop,	// drops at once after its last write, as at a stop button: at most its ring is lost
};

struct player_case {
	const char *name;
	media kind;
	// {device} is the ALSA device, {file} the media file, {dir} the
	// scratch folder; {mplayer_device} is the device in MPlayer's
	// suboption syntax (':' written as '=').
	std::vector<std::string> argv;
	std::vector<std::string> env;
	const char *plugin_device;    // the device on the plugin's route
	const char *reference_device; // on alsa-lib's file + null route
	ending end;
	// False where alsa-lib's route itself is not reliable with this
	// player: that case is left out on the reference route.
	bool reference_reliable;
	// False while the module still fails this player: the plugin's case
	// is then under DISABLED_Players (--gtest_also_run_disabled_tests runs
	// it).
	bool module_delivers;
	// Where the player can say that its own buffer ran dry in a run (its
	// log in the scratch folder): what arrived then says nothing of the
	// module, and the run is repeated, up to three times in all.
	std::optional<std::string> (*own_underrun)(const std::string &dir) = nullptr;
};

// GStreamer's ring buffer is exactly as large as the device's ring, and the
// device has room for one more segment as soon as the reader takes its
// first chunk. A streaming thread that the scheduler does not run at once
// (under the suite's load) then commits a segment after the ring buffer has
// handed it to the device: GStreamer plays that segment as silence and
// skips the audio it brought. Its ring buffer's log (at level 6) tells
// when each segment was committed ("write to 20-0") and read ("prepare read
// from segment 0 (real 20)").
std::optional<std::string> gstreamer_underrun(const std::string &dir)
{
	static const std::regex line_re(R"(^(\d+):(\d+):(\d+)\.(\d+) .*(write to (\d+)-\d+,|prepare read from segment \d+ \(real (\d+)\)))");
	std::istringstream log(read_file(dir + "/gst.log"));
	// The threads' lines need not be in the order of their times.
	std::map<long, double> read_at, committed_at;
	std::smatch m;
	for (std::string line; std::getline(log, line);) {
		if (line.find("write to ") == std::string::npos && line.find("prepare read") == std::string::npos)
			continue;
		if (!std::regex_search(line, m, line_re))
			continue;
		const double at = std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]) + std::stod("0." + m[4].str());
		if (m[7].matched)
			read_at.emplace(std::stol(m[7]), at);
		else if (double &last = committed_at[std::stol(m[6])]; at > last)
			last = at;
	}
	for (const auto &[segment, at] : committed_at)
		if (const auto r = read_at.find(segment); r != read_at.end() && r->second < at)
			return "GStreamer committed segment " + std::to_string(segment) + " " +
			       std::to_string(static_cast<long>((at - r->second) * 1e6)) + " us after its ring buffer had read it";
	return std::nullopt;
}

void PrintTo(const player_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string expand(std::string s, const std::map<std::string, std::string> &vars)
{
	for (const auto &[name, value] : vars)
		for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + value.size()))
			s.replace(at, name.size(), value);
	return s;
}

const player_case players[] = {
	// Waits for the delay plus 0.25 s for an underrun, then drops.
	{"mpv",
	 media::wav,
	 {"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=alsa", "--audio-device=alsa/{device}", "{file}"},
	 {},
	 "tarnelofifo:{fifo}",
	 "tarnelo_ref",
	 ending::whole,
	 true,
	 true},
	// SDL2's ALSA output waits twice its period time after its thread
	// ends, then closes without draining.
	{"ffplay",
	 media::wav,
	 {"ffplay", "-nodisp", "-autoexit", "-loglevel", "error", "{file}"},
	 {"SDL_AUDIODRIVER=alsa", "AUDIODEV={device}"},
	 "tarnelofifo:{fifo}",
	 "tarnelo_ref",
	 ending::sdl2,
	 true,
	 true},
	// Waits until its clock reaches the end, then stops and closes. On the
	// reference route it plays, in about two runs of three, silence from
	// some 0.2 s into the stream and skips as much audio (up to 0.53 s
	// into the file, where ring and FIFO first filled up), so that case
	// is left out.
	{"gstreamer",
	 media::wav,
	 {"gst-launch-1.0", "-q", "filesrc", "location={file}", "!", "wavparse", "!", "alsasink", "device={device}"},
	 {"GST_DEBUG=ringbuffer:6", "GST_DEBUG_NO_COLOR=1", "GST_DEBUG_FILE={dir}/gst.log"},
	 "tarnelofifo:{fifo}",
	 "tarnelo_ref",
	 ending::whole,
	 false,
	 true,
	 gstreamer_underrun},
	// libao waits for the delay, then closes.
	{"ogg123",
	 media::ogg,
	 {"ogg123", "-q", "-d", "alsa", "-o", "dev:{device}", "{file}"},
	 {},
	 "tarnelofifo:{fifo}",
	 "tarnelo_ref",
	 ending::whole,
	 true,
	 true},
	// Pa_StopStream drops 0.1 ms after the last write, after probing every
	// device: indistinguishable from a stop button, so the stream is
	// interrupted, as on a card.
	{"portaudio",
	 media::wav,
	 {TARNELO_DEBIAN_PYTHON, TARNELO_PLAYERS_DIR "/portaudio_play.py", "{device}", "{file}"},
	 {},
	 "tarnelofifo",
	 "tarnelo_ref",
	 ending::drop,
	 true,
	 true},
	// Drains.
	{"mpg123",
	 media::mp3,
	 {"mpg123", "-q", "-o", "alsa", "-a", "{device}", "{file}"},
	 {},
	 "tarnelofifo:{fifo}",
	 "tarnelo_ref",
	 ending::whole,
	 true,
	 true},
	// Drains (-f alsa as the output, the form the README gives).
	{"ffmpeg",
	 media::wav,
	 {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "{file}", "-f", "alsa", "{device}"},
	 {},
	 "tarnelofifo:{fifo}",
	 "tarnelo_ref",
	 ending::whole,
	 true,
	 true},
	// Drains.
	{"mplayer",
	 media::wav,
	 {"mplayer", "-really-quiet", "-noconfig", "all", "-nolirc", "-vo", "null", "-ao", "alsa:device={mplayer_device}",
	  "{file}"},
	 {},
	 "tarnelofifo:{fifo}",
	 "tarnelo_ref",
	 ending::whole,
	 true,
	 true},
};

// Environment entries (NAME=value) for a child, through env(1), over the
// test's own. Under the sanitized suite a player does not get the runtime
// preloaded: the module brings it along, and some players (ogg123,
// PulseAudio) hang with it preloaded.
std::vector<std::string> with_env(const std::vector<std::string> &env, const std::vector<std::string> &argv)
{
	std::vector<std::string> out = {"env"};
	if (const char *san = std::getenv("TARNELO_SANITIZER_PRELOAD"); san != nullptr && *san != 0)
		out.push_back("LD_PRELOAD=");
	out.insert(out.end(), env.begin(), env.end());
	out.insert(out.end(), argv.begin(), argv.end());
	return out;
}

// The trace of alsa-lib calls, preloaded when asked for (or when a case
// needs it).
std::vector<std::string> trace_env(const std::string &log)
{
	return {std::string("LD_PRELOAD=") + TARNELO_CALL_TRACE_LIB, "TARNELO_CALL_TRACE=" + log};
}

class PlayerTest : public ::testing::Test {
protected:
	scratch_fifo scratch;
	std::string home = make_dir("home");
	std::string run_dir = make_dir("run");

	std::string make_dir(const std::string &name)
	{
		const std::string d = scratch.dir + "/" + name;
		mkdir(d.c_str(), 0700);
		return d;
	}

	// Every child gets HOME and the XDG directories in the scratch folder.
	std::vector<std::string> base_env() const
	{
		std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + run_dir,
						"XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache"};
		// Under the sanitized suite the players carry the runtime for the
		// module's sake; their own leaks at exit are not the module's.
		if (const char *asan = std::getenv("ASAN_OPTIONS"); asan != nullptr)
			env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
		return env;
	}

	// The call trace goes to the scratch folder and, when asked, is kept.
	std::string trace_log(const std::string &what) const { return scratch.dir + "/" + what + ".trace"; }
	void keep_trace(const std::string &what) const
	{
		if (trace_dir().empty())
			return;
		std::error_code ignored;
		std::filesystem::create_directories(trace_dir(), ignored);
		std::filesystem::copy_file(trace_log(what), trace_dir() + "/" + test_name() + "." + what + ".trace",
					   std::filesystem::copy_options::overwrite_existing, ignored);
	}

	void report(const arrival &a, const short_reads &s, const realtime_reader &reader)
	{
		std::cout << "[ arrival  ] " << test_name() << ": " << a.describe() << "; " << describe(s) << "\n";
		RecordProperty("arrival", a.describe());
		RecordProperty("short_reads", describe(s));
		if (trace_dir().empty())
			return;
		// The reader's reads on the clock of the call traces.
		std::ofstream out(trace_dir() + "/" + test_name() + ".reader");
		for (const auto &r : reader.reads())
			out << r.at_ns / 1'000'000'000 << "." << std::setw(6) << std::setfill('0') << r.at_ns % 1'000'000'000 / 1000
			    << std::setfill(' ') << " read " << r.n << " total " << r.before + r.n << "\n";
	}
};

// SDL2 2.26 (ALSA_CloseDevice) waits 2 * (period * 1000 / rate) ms, whole
// milliseconds, before snd_pcm_close: a card that held a full buffer at the
// last write has played all but buffer - that wait of it by then. That is
// all SDL2 lets any device deliver; from its call trace.
// The period and buffer the player set, from its call trace.
std::optional<std::pair<std::size_t, std::size_t>> traced_ring(const std::string &trace)
{
	static const std::regex re(R"(snd_pcm_hw_params \S+ S16_LE 2 ch 48000 Hz \S+ period (\d+) buffer (\d+) .*-> 0)");
	std::smatch m;
	if (!std::regex_search(trace, m, re))
		return std::nullopt;
	return std::pair<std::size_t, std::size_t>{std::stoul(m[1]), std::stoul(m[2])};
}

std::optional<std::size_t> sdl2_bound(const std::string &trace)
{
	const auto ring = traced_ring(trace);
	if (!ring)
		return std::nullopt;
	const auto [period, buffer] = *ring;
	const std::size_t wait_frames = 2 * (period * 1000 / rate) * rate / 1000;
	return buffer > wait_frames ? buffer - wait_frames : 0;
}

class Player : public PlayerTest, public ::testing::WithParamInterface<std::tuple<player_case, route>> {
protected:
	void check_arrival(const player_case &c, route where, const bytes &reference, const realtime_reader &reader);
};

TEST_P(Player, FileArrivesWhole)
{
	const auto &[c, where] = GetParam();
	const media_file m = make_media(c.kind, scratch.dir);
	const std::string conf = write_config(scratch.dir, scratch.path);
	const std::string device =
		expand(where == route::plugin ? c.plugin_device : c.reference_device, {{"{fifo}", scratch.path}});
	std::string mplayer_device = device;
	std::replace(mplayer_device.begin(), mplayer_device.end(), ':', '=');
	const std::map<std::string, std::string> vars = {
		{"{device}", device}, {"{file}", m.path}, {"{dir}", scratch.dir}, {"{mplayer_device}", mplayer_device}};
	std::vector<std::string> env = base_env();
	for (const auto &e : c.env)
		env.push_back(expand(e, vars));
	const bool traced = c.end != ending::whole || !trace_dir().empty();
	if (traced) {
		const auto t = trace_env(trace_log("player"));
		env.insert(env.end(), t.begin(), t.end());
	}
	std::vector<std::string> argv;
	for (const auto &a : c.argv)
		argv.push_back(expand(a, vars));

	for (int attempt = 1;; ++attempt) {
		realtime_reader reader(scratch.path);
		const child_result r = run(with_env(env, argv), conf, scratch.dir + "/player", 30s);
		reader.finish();
		ASSERT_TRUE(reader.wait_done(20s)) << "the reader did not finish";
		if (traced)
			keep_trace("player");
		ASSERT_TRUE(r.ok()) << tarnelo_test::describe(r);
		if (const auto why = c.own_underrun != nullptr && attempt < 3 ? c.own_underrun(scratch.dir) : std::nullopt) {
			std::cout << "[ note     ] " << test_name() << ": the player's own buffer ran dry (attempt " << attempt
				  << " of 3), so the run is repeated: " << *why << "\n";
			continue;
		}
		check_arrival(c, where, m.reference, reader);
		return;
	}
}

void Player::check_arrival(const player_case &c, route where, const bytes &reference, const realtime_reader &reader)
{
	const arrival a = compare(reader.data(), reference);
	const short_reads s = find_short_reads(reader.reads());
	report(a, s, reader);
	const auto lost = a.lost_at_end();
	ASSERT_TRUE(lost.has_value()) << "not the file with silence around it: " << a.describe();
	if (where == route::plugin && c.end == ending::sdl2) {
		const auto bound = sdl2_bound(read_file(trace_log("player")));
		ASSERT_TRUE(bound.has_value()) << "no hardware parameters in the call trace";
		EXPECT_LE(*lost, *bound) << "frames lost at the end; " << a.describe();
		// Its last write reaches the device only at the close, after the
		// wait: one gap before the last frames, no longer than that wait.
		EXPECT_LE(s.runs, 1u) << describe(s);
		EXPECT_LE(s.longest_run, 0.3) << describe(s);
	} else if (where == route::plugin && c.end == ending::drop) {
		const auto ring = traced_ring(read_file(trace_log("player")));
		ASSERT_TRUE(ring.has_value()) << "no hardware parameters in the call trace";
		EXPECT_LE(*lost, ring->second) << "frames lost at the end; " << a.describe();
		EXPECT_EQ(s.count, 0u) << describe(s);
	} else {
		EXPECT_EQ(*lost, 0u) << "frames lost at the end; " << a.describe();
		EXPECT_EQ(s.count, 0u) << describe(s);
	}
}

std::vector<std::tuple<player_case, route>> player_runs(bool enabled)
{
	std::vector<std::tuple<player_case, route>> runs;
	for (const auto &c : players) {
		if (c.module_delivers == enabled)
			runs.emplace_back(c, route::plugin);
		if (c.reference_reliable && enabled)
			runs.emplace_back(c, route::reference);
	}
	return runs;
}

std::string run_name(const ::testing::TestParamInfo<std::tuple<player_case, route>> &info)
{
	return std::string(std::get<0>(info.param).name) +
	       (std::get<1>(info.param) == route::plugin ? "_plugin" : "_reference");
}

INSTANTIATE_TEST_SUITE_P(Players, Player, ::testing::ValuesIn(player_runs(true)), run_name);
INSTANTIATE_TEST_SUITE_P(DISABLED_Players, Player, ::testing::ValuesIn(player_runs(false)), run_name);

// ---- PulseAudio ----

using PlayersPulse = PlayerTest;

// A private daemon whose only sink is module-alsa-sink on the device, and
// paplay of the file. The sink plays silence from the moment it is loaded
// until the daemon ends, so the file must arrive whole inside silence.
// The daemon is stopped once the file's last frames have arrived (or 5 s
// after paplay), since a sink's buffer (2 s with timer-based scheduling)
// may still hold them when paplay's drain returns.
// The device is named with FIFO=: module-alsa-sink looks the part after
// the colon up as a card, and a path there would be opened read-only,
// which blocks on a FIFO until a writer comes.
// Not on the reference route: there the sink runs ahead of the reader and
// the file arrives in pieces with seconds of silence between them.
// In a virtual machine the daemon turns its timer-based scheduling off.
TEST_F(PlayersPulse, PaplayArrivesWhole)
{
	const media_file m = make_media(media::wav, scratch.dir);
	const std::string conf = write_config(scratch.dir, scratch.path);
	const std::string device = "tarnelofifo:FIFO=" + scratch.path;
	const std::string socket = run_dir + "/native";
	const std::string script = scratch.dir + "/daemon.pa";
	std::ofstream(script) << "load-module module-alsa-sink device=" << device
			      << " sink_name=fifo rate=48000 format=s16le channels=2\n"
			      << "set-default-sink fifo\n"
			      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n";
	std::vector<std::string> env = base_env();
	env.push_back("PULSE_RUNTIME_PATH=" + run_dir);
	env.push_back("PULSE_SERVER=unix:" + socket);
	std::vector<std::string> daemon_env = env;
	if (!trace_dir().empty()) {
		const auto t = trace_env(trace_log("pulseaudio"));
		daemon_env.insert(daemon_env.end(), t.begin(), t.end());
	}

	realtime_reader reader(scratch.path);
	child_process daemon(with_env(daemon_env, {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
						   "--disallow-exit", "--use-pid-file=no", "--realtime=no",
						   "--high-priority=no", "--log-target=stderr", "-F", script}),
			     conf, scratch.dir + "/pulseaudio");
	struct stat st{};
	for (int i = 0; i < 200 && stat(socket.c_str(), &st) != 0 && !daemon.ended_within(0ms); ++i)
		std::this_thread::sleep_for(50ms);
	if (stat(socket.c_str(), &st) != 0) {
		daemon.kill(SIGTERM);
		FAIL() << "the daemon did not come up: " << tarnelo_test::describe(daemon.wait(10s));
	}
	const child_result p = run(with_env(env, {"paplay", m.path}), conf, scratch.dir + "/paplay", 30s);
	(void)reader.wait_contains(bytes(m.reference.end() - 256, m.reference.end()), 5s);
	std::this_thread::sleep_for(100ms);
	daemon.kill(SIGTERM);
	const child_result d = daemon.wait(10s);
	reader.finish();
	ASSERT_TRUE(reader.wait_done(20s));
	keep_trace("pulseaudio");
	ASSERT_TRUE(p.ok()) << tarnelo_test::describe(p);
	EXPECT_FALSE(d.timed_out) << tarnelo_test::describe(d);

	const arrival a = compare(reader.data(), m.reference);
	const short_reads s = find_short_reads(reader.reads());
	report(a, s, reader);
	EXPECT_TRUE(a.whole()) << a.describe();
	EXPECT_EQ(s.count, 0u) << describe(s);
}

// ---- mpv over its JSON IPC ----

class mpv_ipc {
public:
	explicit mpv_ipc(const std::string &path)
	{
		fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
		if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
			close(fd_);
			fd_ = -1;
		}
	}
	~mpv_ipc()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	mpv_ipc(const mpv_ipc &) = delete;
	mpv_ipc &operator=(const mpv_ipc &) = delete;
	bool connected() const { return fd_ >= 0; }

	// Sends a command (a JSON array) and returns its reply's line, or ""
	// after a second without one.
	std::string command(const std::string &args)
	{
		const int id = ++id_;
		const std::string line = "{\"command\":" + args + ",\"request_id\":" + std::to_string(id) + "}\n";
		if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
			return "";
		const std::string tag = "\"request_id\":" + std::to_string(id);
		const std::int64_t deadline = now_ns() + 1'000'000'000;
		for (;;) {
			for (std::size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
				std::string reply = buf_.substr(0, nl);
				buf_.erase(0, nl + 1);
				if (reply.find(tag) != std::string::npos)
					return reply;
			}
			pollfd pfd{fd_, POLLIN, 0};
			const std::int64_t left = (deadline - now_ns()) / 1'000'000;
			if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
				return "";
			char chunk[4096];
			const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
			if (n <= 0)
				return "";
			buf_.append(chunk, static_cast<std::size_t>(n));
		}
	}

	// A numeric property, or nullopt while it is unavailable.
	std::optional<double> number(const std::string &property)
	{
		const std::string reply = command("[\"get_property\",\"" + property + "\"]");
		static const std::regex re(R"("data":(-?[0-9.eE+-]+))");
		std::smatch m;
		if (reply.find("\"error\":\"success\"") == std::string::npos || !std::regex_search(reply, m, re))
			return std::nullopt;
		return std::stod(m[1]);
	}

private:
	int fd_ = -1;
	int id_ = 0;
	std::string buf_;
};

class PlayersMpv : public PlayerTest {
protected:
	std::string socket_path() const { return run_dir + "/mpv.sock"; }

	child_process start(const std::string &file, const std::string &conf, route where = route::plugin)
	{
		const std::string device =
			where == route::plugin ? "tarnelofifo:" + scratch.path : std::string("tarnelo_ref");
		std::vector<std::string> env = base_env();
		if (!trace_dir().empty()) {
			const auto t = trace_env(trace_log("player"));
			env.insert(env.end(), t.begin(), t.end());
		}
		return child_process(with_env(env, {"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=alsa",
						    "--audio-device=alsa/" + device,
						    "--input-ipc-server=" + socket_path(), file}),
				     conf, scratch.dir + "/mpv");
	}

	std::unique_ptr<mpv_ipc> connect(child_process &mpv)
	{
		for (int i = 0; i < 200 && !mpv.ended_within(0ms); ++i) {
			auto ipc = std::make_unique<mpv_ipc>(socket_path());
			if (ipc->connected())
				return ipc;
			std::this_thread::sleep_for(25ms);
		}
		return nullptr;
	}

	// Lets go of the IPC connection and waits for mpv to play to its end and
	// quit and for the reader to take the rest; the call trace is kept.
	void play_to_the_end(child_process &mpv, std::unique_ptr<mpv_ipc> &ipc, realtime_reader &reader)
	{
		ipc.reset();
		const child_result r = mpv.wait(30s);
		reader.finish();
		ASSERT_TRUE(reader.wait_done(20s));
		keep_trace("player");
		ASSERT_TRUE(r.ok()) << tarnelo_test::describe(r);
	}
};

// A video with a 997 Hz tone, --vo=null: mpv's audio-pts, asked over IPC
// while it plays, against the reader's position at that instant (the audio
// it has just played, in the file's time). A device whose delay leaves out
// what the FIFO still holds puts mpv's clock, and its picture, ahead.
// Not on the reference route, whose delay leaves the FIFO out too.
TEST_F(PlayersMpv, AudioPtsFollowsTheReader)
{
	const std::string video = scratch.dir + "/video.mkv", raw = scratch.dir + "/video.raw";
	tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
	      "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
	      "sine=frequency=997:sample_rate=48000:duration=4", "-ac", "2", "-c:v", "mpeg4", "-q:v", "10", "-c:a",
	      "pcm_s16le", video},
	     scratch.dir + "/ffmpeg");
	tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", video, "-map", "0:a", "-f", "s16le", raw},
	     scratch.dir + "/ffmpeg-decode");
	const std::string ref_text = read_file(raw);
	const bytes ref(ref_text.begin(), ref_text.end());
	const std::string conf = write_config(scratch.dir, scratch.path);

	realtime_reader reader(scratch.path);
	child_process mpv = start(video, conf);
	auto ipc = connect(mpv);
	ASSERT_NE(ipc, nullptr) << "no IPC socket";
	struct sample {
		std::int64_t at;
		double pts;
	};
	std::vector<sample> samples;
	while (!mpv.ended_within(100ms)) {
		const std::int64_t before = now_ns();
		const auto pts = ipc->number("audio-pts");
		const std::int64_t after = now_ns();
		if (pts && after - before < 5'000'000)
			samples.push_back({(before + after) / 2, *pts});
	}
	ASSERT_NO_FATAL_FAILURE(play_to_the_end(mpv, ipc, reader));

	const arrival a = compare(reader.data(), ref);
	const short_reads s = find_short_reads(reader.reads());
	report(a, s, reader);
	ASSERT_TRUE(a.lost_at_end().has_value()) << a.describe();
	// The file's time of what the reader plays at t: its first frame is
	// the audio's first (pts 0, after any silence mpv put before it).
	const double lead = static_cast<double>(a.lead());
	const std::int64_t first = reader.first_byte_ns();
	std::size_t compared = 0;
	double worst = 0;
	std::ostringstream all;
	for (const auto &smp : samples) {
		// Only while the file's audio plays: mpv's clock is meaningless
		// before the first byte and after the last.
		const double played = reader.played_at(smp.at) / frame_size - lead;
		if (smp.at < first + 300'000'000 || played / rate > 3.7)
			continue;
		const double diff = smp.pts - played / rate;
		all << " " << std::fixed << std::setprecision(3) << diff;
		worst = std::max(worst, std::abs(diff));
		++compared;
	}
	std::cout << "[ av sync  ] " << test_name() << ": audio-pts minus the reader's position, s:" << all.str() << "\n";
	RecordProperty("audio_pts_minus_reader", all.str());
	ASSERT_GE(compared, 10u) << "too few audio-pts samples while playing: " << samples.size() << " in all";
	EXPECT_LE(worst, 0.025) << "audio-pts minus the reader's position, s:" << all.str();
}

class MpvPause : public PlayersMpv, public ::testing::WithParamInterface<route> {};

// set_property pause true for 2 s, then false: the reader gets the whole
// file, with nothing lost or repeated, and a single gap: the pause, less
// what the FIFO held when it began (at most 64 KiB, 0.34 s).
TEST_P(MpvPause, ResumeLosesNothing)
{
	const media_file m = make_media(media::wav, scratch.dir);
	const std::string conf = write_config(scratch.dir, scratch.path);

	realtime_reader reader(scratch.path, 4000ms);
	child_process mpv = start(m.path, conf, GetParam());
	auto ipc = connect(mpv);
	ASSERT_NE(ipc, nullptr) << "no IPC socket";
	for (int i = 0; i < 400 && reader.count() < bytes_per_second; ++i)
		std::this_thread::sleep_for(10ms);
	ASSERT_GE(reader.count(), bytes_per_second) << "less than a second of audio arrived";
	const std::string paused = ipc->command(R"(["set_property","pause",true])");
	const std::int64_t paused_at = now_ns();
	std::this_thread::sleep_for(2s);
	const std::int64_t resuming_at = now_ns();
	const std::string resumed = ipc->command(R"(["set_property","pause",false])");
	ASSERT_NO_FATAL_FAILURE(play_to_the_end(mpv, ipc, reader));
	EXPECT_NE(paused.find("\"error\":\"success\""), std::string::npos) << paused;
	EXPECT_NE(resumed.find("\"error\":\"success\""), std::string::npos) << resumed;

	const arrival a = compare(reader.data(), m.reference);
	const short_reads s = find_short_reads(reader.reads());
	report(a, s, reader);
	EXPECT_TRUE(a.whole()) << a.describe();
	// The pause: one run of short reads, about as long as it lasted.
	EXPECT_EQ(s.runs, 1u) << describe(s);
	EXPECT_GT(s.longest_run, 1.55) << describe(s);
	EXPECT_LT(s.longest_run, 2.3) << describe(s);
	// What the reader still got once mpv had been told to pause: through the
	// plugin only what it was reading then, and what mpv played before it
	// acted on the command.
	std::size_t after_pause = 0;
	for (const auto &read : reader.reads())
		if (read.at_ns > paused_at && read.at_ns < resuming_at)
			after_pause += read.n;
	const double lag_ms = 1000.0 * static_cast<double>(after_pause) / bytes_per_second;
	std::cout << "[ pause    ] " << test_name() << ": " << lag_ms << " ms of audio arrived after the pause\n";
	RecordProperty("pause_lag_ms", std::to_string(lag_ms));
	if (GetParam() == route::plugin)
		EXPECT_LE(lag_ms, 40) << "the pause was heard late";
}

std::string route_name(const ::testing::TestParamInfo<route> &info)
{
	return info.param == route::plugin ? "plugin" : "reference";
}

INSTANTIATE_TEST_SUITE_P(Players, MpvPause, ::testing::Values(route::reference, route::plugin), route_name);

} // namespace
