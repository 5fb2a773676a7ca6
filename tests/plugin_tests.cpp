// The plugin through the real alsa-lib: configuration, formats, the bytes
// that reach the FIFO, flow control, drain, stop and the resources it holds.
#include "tarnelo_test.hpp"

#include <gtest/gtest.h>

using namespace tarnelo_test;

TEST(Playback, SmokeS16Stereo)
{
	scratch_fifo fifo;
	fifo_reader reader(fifo.path);
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", "fifo \"" + fifo.path + "\"")), 0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
	const auto audio = pattern(4 * 10000);
	ASSERT_EQ(write_all(pcm, audio.data(), 10000), 0);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);
	ASSERT_EQ(snd_pcm_close(pcm), 0);
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_EQ(reader.data(), audio);
}
