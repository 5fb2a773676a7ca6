// SPDX-License-Identifier: LGPL-2.1-or-later
// The writer of bench/bounds.sh: plays BYTES of S16_LE stereo at 48 kHz in
// blocking writes of one period (a ring of four) into pcm.bench of the
// configuration text CONFIG, as fast as the device takes them, and prints
// the rate and what the process spent.
//   bound_writer CONFIG PERIOD_BYTES BYTES
#include <alsa/asoundlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Loads CONFIG into a private ALSA tree, negotiates the stream, then times a loop that hands the
// same block over until BYTES are counted. The period size ALSA settles on sizes both the block
// and each write. Wrong usage exits with 2, an ALSA failure with 1.
int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: bound_writer CONFIG PERIOD_BYTES BYTES\n");
		return 2;
	}
	const std::string config = argv[1];
	const auto period_bytes = std::strtoul(argv[2], nullptr, 10);
	const long long total = std::atoll(argv[3]);
	snd_config_t *top = nullptr;
	snd_input_t *in = nullptr;
	snd_pcm_t *pcm = nullptr;
	// The lconf variant looks the name up in this tree, so pcm.bench has to be defined by CONFIG
	// itself.
	if (snd_config_top(&top) < 0 || snd_input_buffer_open(&in, config.c_str(), static_cast<ssize_t>(config.size())) < 0 ||
	    snd_config_load(top, in) < 0 || snd_pcm_open_lconf(&pcm, "bench", SND_PCM_STREAM_PLAYBACK, 0, top) < 0) {
		std::fprintf(stderr, "bound_writer: cannot open pcm.bench\n");
		return 1;
	}
	snd_input_close(in);
	// Two channels of 16 bits make 4 bytes a frame: 4096 bytes give a period of 1024 frames and a
	// ring of 4096.
	snd_pcm_uframes_t period = period_bytes / 4;
	snd_pcm_uframes_t buffer = period * 4;
	unsigned int rate = 48000;
	snd_pcm_hw_params_t *hw = nullptr;
	snd_pcm_hw_params_alloca(&hw);
	if (snd_pcm_hw_params_any(pcm, hw) < 0 || snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
	    snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
	    snd_pcm_hw_params_set_channels(pcm, hw, 2) < 0 || snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0 ||
	    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) < 0 ||
	    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) < 0 || snd_pcm_hw_params(pcm, hw) < 0) {
		std::fprintf(stderr, "bound_writer: hardware parameters refused\n");
		return 1;
	}
	// Allocated after negotiation, because the _near calls may have changed period.
	std::vector<char> block(period * 4, 1);
	const auto t0 = std::chrono::steady_clock::now();
	for (long long done = 0; done < total;) {
		snd_pcm_sframes_t n = snd_pcm_writei(pcm, block.data(), period);
		// A recovered error adds nothing to done, so the block is written again.
		if (n < 0 && snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
			std::fprintf(stderr, "bound_writer: write failed: %s\n", snd_strerror(static_cast<int>(n)));
			return 1;
		}
		if (n > 0)
			done += n * 4;
	}
	(void)snd_pcm_drain(pcm);
	// Taken after the drain, so the time includes playing out the ring.
	const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	snd_pcm_close(pcm);
	snd_config_delete(top);
	// Counts the whole process, setup included, unlike the elapsed time.
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	// Prints MB/s (10^6 bytes), CPU seconds and context switches; 480000000 bytes in 2 s print
	// 240.
	std::printf("%.0f %.3f %ld\n", static_cast<double>(total) / s / 1e6,
		    static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
			    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
		    ru.ru_nvcsw + ru.ru_nivcsw);
	return 0;
}
