// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target: arbitrary sequences of stream operations on one PCM of
// the plugin (writes, mmap commits, rewinds, forwards, starts, drains,
// drops, resets, prepares, new hardware parameters, polls, reopens) while
// the harness itself reads the FIFO in whole frames between them. Every
// call is non-blocking, so no order of operations can hang the run.
//
// Besides what the sanitizers catch, it checks what the FIFO shows:
//  - within one stream (from a prepare to the next) the frames arrive in
//    order, none twice, none that was not written (each frame's bytes are
//    all one value derived from its index), until a forward lets alsa-lib
//    hand out frames the application never wrote, or a lead-in adds silence;
//  - a frame that arrives in part is completed before anything else, even
//    when the rest comes only with a later stream (a write the FIFO took in
//    part; the FIFO is shrunk behind the plugin's back to make that happen);
//  - a drop with clear_on_drop "true" leaves no more than the rest of the
//    frame the reader is in and the reader's block: no more than the
//    harness read in the last two windows of it (nothing, when it has not
//    read);
//  - a drain that reports completion leaves it empty, with every frame
//    written read.

#include <alsa/asoundlib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string scratch;
std::string fifo_path;
// TARNELO_FUZZ_TRACE=1 prints each operation, to follow a reproducer.
const bool trace = std::getenv("TARNELO_FUZZ_TRACE") != nullptr;

void quiet(const char *, int, const char *, int, const char *, ...) {}

[[noreturn]] void fault(const char *what, long a = 0, long b = 0)
{
	std::fprintf(stderr, "fuzz_stream: %s (%ld, %ld)\n", what, a, b);
	std::abort();
}

std::uint8_t value(std::uint64_t stream, std::uint64_t frame)
{
	std::uint64_t x = stream * 0x9e3779b97f4a7c15ull + frame;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return static_cast<std::uint8_t>(x ^ (x >> 31));
}

constexpr snd_pcm_format_t formats[] = {
	SND_PCM_FORMAT_S8,	SND_PCM_FORMAT_U8,	SND_PCM_FORMAT_S16_LE,	  SND_PCM_FORMAT_U16_BE,
	SND_PCM_FORMAT_S24_LE,	SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_U24_3BE,	  SND_PCM_FORMAT_S20_3LE,
	SND_PCM_FORMAT_S32_BE,	SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_FLOAT64_BE,
	SND_PCM_FORMAT_S18_3BE, SND_PCM_FORMAT_U20_LE,
};

class session {
public:
	explicit session(FuzzedDataProvider &in) : in_(in)
	{
		reader_ = open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (reader_ < 0)
			fault("cannot open the FIFO");
		reopen();
	}

	~session()
	{
		if (pcm_ != nullptr)
			snd_pcm_close(pcm_);
		close(reader_);
	}

	void step()
	{
		step_op();
	}

	// The most the reader's block can be: what the harness read in the last
	// 600 ms (two of the block's windows and some), at most what the FIFO
	// can hold, and a frame for the rounding; nothing without a read.
	int block_bytes() const
	{
		const auto since = std::chrono::steady_clock::now() - std::chrono::milliseconds(600);
		long long bytes = 0;
		for (const auto &r : reads_)
			if (r.first >= since)
				bytes += static_cast<long long>(r.second);
		if (bytes == 0)
			return 0;
		return static_cast<int>(std::min<long long>(bytes, 1 << 20) + static_cast<long long>(frame_));
	}

	void step_op()
	{
		const int op = in_.ConsumeIntegralInRange<int>(0, 18);
		if (trace)
			std::fprintf(stderr, "op %d in %s: written %llu, received %llu, queued %d\n", op,
				     pcm_ ? snd_pcm_state_name(snd_pcm_state(pcm_)) : "-",
				     static_cast<unsigned long long>(written_), static_cast<unsigned long long>(received_),
				     queued());
		switch (op) {
		case 0: write_rw(); break;
		case 1: write_mmap(); break;
		case 2:
		case 3: read_frames(in_.ConsumeIntegralInRange<std::size_t>(0, 70000)); break;
		case 4: {
			// Only a stream that runs, or is ready to, has anything to drain.
			const snd_pcm_state_t st = snd_pcm_state(pcm_);
			const bool stream = st == SND_PCM_STATE_PREPARED || st == SND_PCM_STATE_RUNNING ||
					    st == SND_PCM_STATE_DRAINING;
			const int err = snd_pcm_drain(pcm_);
			if (err == 0 && stream) {
				if (queued() != 0)
					fault("a drain ended with bytes in the FIFO", queued());
				// More may have come: frames rewound while still in the FIFO.
				if (checked() && received_ < written_)
					fault("a drain ended before every frame was read", static_cast<long>(received_),
					      static_cast<long>(written_));
			}
			break;
		}
		case 5: {
			const snd_pcm_state_t st = snd_pcm_state(pcm_);
			const bool started = st == SND_PCM_STATE_RUNNING || st == SND_PCM_STATE_PAUSED;
			if (snd_pcm_drop(pcm_) == 0 && clear_ && started && queued() > block_bytes() + rest_of_frame())
				fault("a drop with clearing left more than the reader's block", queued(),
				      block_bytes() + rest_of_frame());
			break;
		}
		case 6: new_stream([&] { return snd_pcm_prepare(pcm_); }); break;
		case 7: (void)snd_pcm_start(pcm_); break;
		case 8: {
			// alsa-lib's ioplug layer moves back as far as asked, so a
			// client asks no more than the rewindable frames, and those
			// count from the position of the last sync: the module may have
			// sent more since (at a start, at an mmap commit).
			// Only where the kernel allows it: not while draining, when
			// the module holds a frame back and so shows one to rewind.
			// Frames still in the FIFO can be read before the module sees
			// the rewind: they count as played.
			if (!running())
				break;
			(void)snd_pcm_avail(pcm_);
			snd_pcm_sframes_t can = snd_pcm_rewindable(pcm_);
			// All the way back to 0 is the same as a reset (both positions
			// 0), after which the stream goes on behind the reader.
			if (can > 0 && static_cast<std::uint64_t>(can) == written_)
				--can;
			const auto want = in_.ConsumeIntegralInRange<snd_pcm_uframes_t>(0, 70000);
			if (can <= 0)
				break;
			const snd_pcm_sframes_t n = snd_pcm_rewind(pcm_, std::min(want, static_cast<snd_pcm_uframes_t>(can)));
			if (n > 0) {
				if (static_cast<std::uint64_t>(n) > written_)
					fault("rewound before the stream's start", n, static_cast<long>(written_));
				rewound_from_ = std::max(rewound_from_, written_);
				written_ -= static_cast<std::uint64_t>(n);
			}
			break;
		}
		case 9: {
			if (!running())
				break;
			(void)snd_pcm_avail(pcm_);
			const snd_pcm_sframes_t can = snd_pcm_forwardable(pcm_);
			const auto want = in_.ConsumeIntegralInRange<snd_pcm_uframes_t>(0, 70000);
			if (can <= 0)
				break;
			const snd_pcm_sframes_t n = snd_pcm_forward(pcm_, std::min(want, static_cast<snd_pcm_uframes_t>(can)));
			if (n > 0) {
				written_ += static_cast<std::uint64_t>(n);
				unwritten_ = true;
			}
			break;
		}
		case 10:
			// A reset moves alsa-lib's positions to 0 without a callback. The
			// module follows when the next frames to send come before the
			// ones it sent, but not when a pointer callback while paused or
			// draining reports its old position first, nor when more was
			// written meanwhile (reported). Only before the start until then.
			if (!started())
				new_stream([&] { return snd_pcm_reset(pcm_); });
			break;
		case 11: new_stream([&] { return set_params(); }); break;
		case 12: (void)snd_pcm_hw_free(pcm_); break;
		case 13: {
			snd_pcm_sframes_t d = 0;
			(void)snd_pcm_avail_update(pcm_);
			(void)snd_pcm_avail(pcm_);
			(void)snd_pcm_delay(pcm_, &d);
			(void)snd_pcm_hwsync(pcm_);
			(void)snd_pcm_rewindable(pcm_);
			(void)snd_pcm_forwardable(pcm_);
			break;
		}
		case 14: poll_once(); break;
		case 15: (void)snd_pcm_wait(pcm_, 0); break;
		case 16: (void)snd_pcm_pause(pcm_, in_.ConsumeBool()); break;
		case 17: new_stream([&] { reopen(); return 0; }); break;
		case 18:
			// Smaller than the plugin believes: its next large write is
			// taken in part. Refused while the FIFO holds more.
			(void)fcntl(reader_, F_SETPIPE_SZ, 4096);
			break;
		}
	}

private:
	bool running() const
	{
		const snd_pcm_state_t st = snd_pcm_state(pcm_);
		return st == SND_PCM_STATE_PREPARED || st == SND_PCM_STATE_RUNNING;
	}

	bool started() const
	{
		const snd_pcm_state_t st = snd_pcm_state(pcm_);
		return st == SND_PCM_STATE_RUNNING || st == SND_PCM_STATE_DRAINING || st == SND_PCM_STATE_PAUSED;
	}

	bool checked() const { return !unwritten_ && lead_in_ == 0; }

	int queued() const
	{
		int n = 0;
		return ioctl(reader_, FIONREAD, &n) == 0 ? n : -1;
	}

	void reopen()
	{
		if (pcm_ != nullptr)
			snd_pcm_close(pcm_);
		pcm_ = nullptr;
		clear_ = in_.ConsumeBool();
		lead_in_ = in_.ConsumeIntegralInRange<int>(0, 7) == 0 ? in_.ConsumeIntegralInRange<unsigned>(0, 16384) : 0;
		const std::string text = "pcm_type.tarnelofifo { lib \"" TARNELO_MODULE_PATH "\" }\n"
					 "pcm.f { type tarnelofifo fifo \"" + fifo_path + "\" clear_on_drop \"" +
					 (clear_ ? "true" : "false") + "\" lead_in_frames " + std::to_string(lead_in_) + " }\n";
		snd_config_t *top = nullptr;
		snd_input_t *input = nullptr;
		if (snd_config_top(&top) < 0 || snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) < 0 ||
		    snd_config_load(top, input) < 0)
			fault("cannot load the configuration");
		snd_input_close(input);
		if (trace)
			std::fprintf(stderr, "open: clear_on_drop %d, lead_in_frames %u\n", clear_, lead_in_);
		// Non-blocking from the open or through snd_pcm_nonblock: both
		// must keep every call, the drain too, from blocking.
		const bool at_open = in_.ConsumeBool();
		const int err = snd_pcm_open_lconf(&pcm_, "f", SND_PCM_STREAM_PLAYBACK, at_open ? SND_PCM_NONBLOCK : 0, top);
		snd_config_delete(top);
		if (err < 0)
			fault("open failed", err);
		if (!at_open && snd_pcm_nonblock(pcm_, 1) < 0)
			fault("cannot make the PCM non-blocking");
		frame_ = 0;
		(void)set_params();
	}

	int set_params()
	{
		snd_pcm_hw_params_t *hw;
		snd_pcm_hw_params_alloca(&hw);
		const snd_pcm_format_t format = formats[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(formats) - 1)];
		const unsigned channels = in_.ConsumeIntegralInRange<unsigned>(1, 16);
		access_ = in_.ConsumeBool() ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
		const auto frame = static_cast<snd_pcm_uframes_t>(snd_pcm_format_physical_width(format) / 8 * static_cast<int>(channels));
		snd_pcm_uframes_t buffer = in_.ConsumeIntegralInRange<snd_pcm_uframes_t>(1024, 524288) / frame;
		snd_pcm_uframes_t period = in_.ConsumeIntegralInRange<snd_pcm_uframes_t>(512, 262144) / frame;
		int err = snd_pcm_hw_params_any(pcm_, hw);
		if (err >= 0)
			err = snd_pcm_hw_params_set_access(pcm_, hw, access_);
		if (err >= 0)
			err = snd_pcm_hw_params_set_format(pcm_, hw, format);
		if (err >= 0)
			err = snd_pcm_hw_params_set_channels(pcm_, hw, channels);
		if (err >= 0)
			err = snd_pcm_hw_params_set_rate(pcm_, hw, 48000, 0);
		if (err >= 0)
			err = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
		if (err >= 0)
			err = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
		if (err >= 0)
			err = snd_pcm_hw_params(pcm_, hw);
		if (err >= 0 && snd_pcm_hw_params_current(pcm_, hw) == 0) {
			(void)snd_pcm_hw_params_get_buffer_size(hw, &buffer);
			(void)snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
		}
		if (trace)
			std::fprintf(stderr, "hw_params %s %u channels %s, buffer %lu, period %lu: %d\n",
				     snd_pcm_format_name(format), channels, snd_pcm_access_name(access_), buffer, period, err);
		if (err >= 0) {
			frame_ = frame;
			buffer_ = buffer;
			if (static_cast<snd_pcm_uframes_t>(snd_pcm_frames_to_bytes(pcm_, 1)) != frame)
				fault("unexpected frame size");
		}
		return err;
	}

	// Bytes the reader needs to finish the frame it is in.
	int rest_of_frame() const
	{
		if (old_.part != 0)
			return static_cast<int>(old_.frame - old_.part);
		return part_ != 0 ? static_cast<int>(frame_ - part_) : 0;
	}

	// Reads what is left of the stream that ends, then starts counting anew.
	// A frame of it that arrived in part is finished by the first bytes
	// that come next. A change that stops the stream a while after the last
	// write ends it, and what the ring still held is played out: it follows
	// the rest of that stream.
	template <typename F> void new_stream(F &&change)
	{
		read_frames(~std::size_t{0});
		const std::size_t frame = frame_;
		const unsigned lead_in = lead_in_;
		(void)change();
		// Read as the stream that ended, whatever the change set up.
		const std::size_t next_frame = frame_;
		const unsigned next_lead_in = lead_in_;
		frame_ = frame;
		lead_in_ = lead_in;
		read_frames(~std::size_t{0});
		if (part_ != 0)
			old_ = {stream_, frame_, received_, part_, checked()};
		frame_ = next_frame;
		lead_in_ = next_lead_in;
		++stream_;
		written_ = 0;
		rewound_from_ = 0;
		received_ = 0;
		part_ = 0;
		unwritten_ = false;
	}

	void fill(std::uint8_t *dst, std::uint64_t first, snd_pcm_uframes_t frames) const
	{
		for (snd_pcm_uframes_t i = 0; i < frames; ++i)
			std::memset(dst + i * frame_, value(stream_, first + i), frame_);
	}

	void write_rw()
	{
		if (frame_ == 0)
			return;
		const auto frames = in_.ConsumeIntegralInRange<snd_pcm_uframes_t>(0, 2 * buffer_);
		buf_.resize(frames * frame_);
		fill(buf_.data(), written_, frames);
		const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buf_.data(), frames);
		if (n > 0)
			written_ += static_cast<std::uint64_t>(n);
	}

	void write_mmap()
	{
		// As a client does: with mmap access, and not once a drain began
		// (alsa-lib's mmap calls do not check the state themselves).
		if (frame_ == 0 || access_ != SND_PCM_ACCESS_MMAP_INTERLEAVED || !running() || snd_pcm_avail_update(pcm_) < 0)
			return;
		const snd_pcm_channel_area_t *areas;
		snd_pcm_uframes_t offset;
		snd_pcm_uframes_t frames = in_.ConsumeIntegralInRange<snd_pcm_uframes_t>(0, buffer_);
		if (snd_pcm_mmap_begin(pcm_, &areas, &offset, &frames) < 0)
			return;
		fill(static_cast<std::uint8_t *>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8, written_, frames);
		const snd_pcm_sframes_t n = snd_pcm_mmap_commit(pcm_, offset, frames);
		if (n > 0)
			written_ += static_cast<std::uint64_t>(n);
	}

	// Checks received bytes against the frames they must be, a frame at a
	// time, whatever the reads' sizes.
	void take(const std::uint8_t *p, std::size_t n)
	{
		while (n > 0 && old_.part != 0) {
			if (old_.checked && *p != value(old_.stream, old_.index))
				fault("a frame begun in an earlier stream was not finished first", static_cast<long>(old_.index),
				      static_cast<long>(old_.part));
			++p;
			--n;
			if (++old_.part == old_.frame)
				old_.part = 0;
		}
		for (; n > 0; ++p, --n) {
			if (checked()) {
				if (received_ >= std::max(written_, rewound_from_))
					fault("a frame arrived that was not written", static_cast<long>(received_),
					      static_cast<long>(written_));
				if (*p != value(stream_, received_))
					fault("a frame arrived out of place", static_cast<long>(received_), static_cast<long>(part_));
			}
			if (++part_ == frame_) {
				part_ = 0;
				++received_;
			}
		}
	}

	void read_frames(std::size_t max_bytes)
	{
		if (frame_ == 0) {
			// No frame size to hold to: just empty the FIFO.
			std::uint8_t sink[4096];
			while (max_bytes > 0 && read(reader_, sink, sizeof sink) > 0)
				max_bytes = max_bytes > sizeof sink ? max_bytes - sizeof sink : 0;
			return;
		}
		std::uint8_t buf[65536];
		while (max_bytes > 0) {
			// Odd amounts, so that the reader is often inside a frame.
			const std::size_t want = std::min<std::size_t>(max_bytes, sizeof buf - (max_bytes % 7));
			const ssize_t n = read(reader_, buf, want);
			if (n <= 0)
				return;
			reads_.emplace_back(std::chrono::steady_clock::now(), static_cast<std::size_t>(n));
			take(buf, static_cast<std::size_t>(n));
			max_bytes -= static_cast<std::size_t>(n);
		}
	}

	void poll_once()
	{
		pollfd pfds[4];
		const int n = snd_pcm_poll_descriptors(pcm_, pfds, 4);
		if (n <= 0)
			return;
		(void)poll(pfds, static_cast<nfds_t>(n), 0);
		unsigned short revents = 0;
		(void)snd_pcm_poll_descriptors_revents(pcm_, pfds, static_cast<unsigned>(n), &revents);
	}

	FuzzedDataProvider &in_;
	snd_pcm_t *pcm_ = nullptr;
	int reader_ = -1;
	bool clear_ = false;
	unsigned lead_in_ = 0;
	snd_pcm_access_t access_ = SND_PCM_ACCESS_RW_INTERLEAVED;
	std::size_t frame_ = 0;
	snd_pcm_uframes_t buffer_ = 0;
	std::uint64_t stream_ = 0;
	std::uint64_t written_ = 0;
	std::uint64_t rewound_from_ = 0; // the most ever written: what a rewind took back may still come
	std::uint64_t received_ = 0;
	std::size_t part_ = 0; // bytes of frame received_ that arrived
	// A frame of an earlier stream that arrived in part.
	struct {
		std::uint64_t stream, frame, index, part;
		bool checked;
	} old_{};
	// When the harness read, and how much: the reader's block follows.
	std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> reads_;
	bool unwritten_ = false;
	std::vector<std::uint8_t> buf_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/tarnelo-fuzz-XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		fault("mkdtemp failed");
	scratch = tmpl;
	fifo_path = scratch + "/fifo";
	if (mkfifo(fifo_path.c_str(), 0600) != 0)
		fault("mkfifo failed");
	std::atexit([] { (void)!std::system(("rm -rf '" + scratch + "'").c_str()); });
	// Held for the whole run so that its coverage counters are registered once.
	if (dlopen(TARNELO_MODULE_PATH, RTLD_NOW) == nullptr)
		fault(dlerror());
	snd_lib_error_set_handler(quiet);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider in(data, size);
	session s(in);
	for (int ops = 0; ops < 64 && in.remaining_bytes() > 0; ++ops)
		s.step();
	return 0;
}
