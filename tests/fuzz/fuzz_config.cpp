// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target: arbitrary text inside the compound of a tarnelofifo PCM,
// through alsa-lib's configuration parser into the plugin's open, and, when
// that succeeds, a short stream (hardware parameters, a start with its
// lead-in, non-blocking writes, a drop) and the close.
//
// The input goes in after "type tarnelofifo"; a scratch directory holds a
// FIFO ("fifo"), a regular file ("file") and a directory ("dir"), and a
// relative `fifo` name is taken in it, so that short names reach each kind. Inputs that would
// make alsa-lib do something other than open this plugin are skipped: file
// includes and functions (`<`, `@`), a changed type or module, definitions
// outside the PCM, and `fifo` names outside the scratch directory (opening
// arbitrary device nodes is not the point and could have side effects).

#include <alsa/asoundlib.h>

#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string scratch;

void quiet(const char *, int, const char *, int, const char *, ...) {}

// True if node `id` of compound `parent` exists and is exactly the string `want`.
bool string_is(snd_config_t *parent, const char *id, const char *want)
{
	snd_config_t *n = nullptr;
	const char *s = nullptr;
	return snd_config_search(parent, id, &n) == 0 && snd_config_get_string(n, &s) == 0 && std::strcmp(s, want) == 0;
}

// Number of children of a compound, or -1.
int children(snd_config_t *c)
{
	if (snd_config_get_type(c) != SND_CONFIG_TYPE_COMPOUND)
		return -1;
	int n = 0;
	snd_config_iterator_t i, next;
	snd_config_for_each(i, next, c) ++n;
	return n;
}

// The tree may only define pcm_type.tarnelofifo.lib (ours) and pcm.f of
// type tarnelofifo whose fifo, if a string, stays in the scratch directory;
// a relative one is made absolute there.
bool acceptable(snd_config_t *top)
{
	snd_config_t *types = nullptr, *mod = nullptr, *pcms = nullptr, *f = nullptr;
	if (children(top) != 2 || snd_config_search(top, "pcm_type", &types) != 0 ||
	    snd_config_search(top, "pcm", &pcms) != 0 || children(types) != 1 || children(pcms) != 1 ||
	    snd_config_search(types, "tarnelofifo", &mod) != 0 || children(mod) != 1 ||
	    !string_is(mod, "lib", TARNELO_MODULE_PATH) || snd_config_search(pcms, "f", &f) != 0 ||
	    !string_is(f, "type", "tarnelofifo"))
		return false;
	snd_config_t *fifo = nullptr;
	const char *path = nullptr;
	if (snd_config_search(f, "fifo", &fifo) != 0 || snd_config_get_string(fifo, &path) != 0)
		return true; // missing or not a string: the plugin refuses it
	const std::string p = path;
	if (p.find("..") != std::string::npos)
		return false;
	if (!p.empty() && p[0] != '/')
		return snd_config_set_string(fifo, (scratch + "/" + p).c_str()) == 0;
	return p.empty() || p.compare(0, scratch.size() + 1, scratch + "/") == 0;
}

// A short stream in whatever format the configuration offers first.
void play(snd_pcm_t *pcm)
{
	snd_pcm_hw_params_t *hw;
	snd_pcm_hw_params_alloca(&hw);
	if (snd_pcm_hw_params_any(pcm, hw) < 0)
		return;
	snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
	unsigned channels = 2;
	unsigned rate = 48000;
	snd_pcm_uframes_t period = 256;
	if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
	    snd_pcm_hw_params_set_format_first(pcm, hw, &format) < 0 ||
	    snd_pcm_hw_params_set_channels_near(pcm, hw, &channels) < 0 ||
	    snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0 ||
	    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) < 0 || snd_pcm_hw_params(pcm, hw) < 0)
		return;
	alignas(8) static unsigned char frames[128 * 64];
	std::memset(frames, 0x5a, sizeof frames);
	(void)snd_pcm_writei(pcm, frames, 64);
	(void)snd_pcm_start(pcm);
	(void)snd_pcm_writei(pcm, frames, 64);
	(void)snd_pcm_drop(pcm);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/tarnelo-fuzz-XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		std::perror("mkdtemp");
		std::abort();
	}
	scratch = tmpl;
	const int fd = open((scratch + "/file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (mkfifo((scratch + "/fifo").c_str(), 0600) != 0 || mkdir((scratch + "/dir").c_str(), 0700) != 0 ||
	    fd < 0 || write(fd, "data", 4) != 4 || close(fd) != 0) {
		std::perror("fuzz scratch directory");
		std::abort();
	}
	// Removed at exit, whichever way the run ends short of a crash.
	std::atexit([] { (void)!std::system(("rm -rf '" + scratch + "'").c_str()); });
	// Held for the whole run: alsa-lib closes the module with each PCM, and
	// reloading it would register its coverage counters again every time.
	if (dlopen(TARNELO_MODULE_PATH, RTLD_NOW) == nullptr) {
		std::fprintf(stderr, "%s\n", dlerror());
		std::abort();
	}
	snd_lib_error_set_handler(quiet);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string body(reinterpret_cast<const char *>(data), size);
	if (body.find_first_of("<@", 0) != std::string::npos || body.find('\0') != std::string::npos)
		return -1;
	const std::string text = "pcm_type.tarnelofifo { lib \"" TARNELO_MODULE_PATH "\" }\n"
				 "pcm.f {\n type tarnelofifo\n" + body + "\n}\n";
	snd_config_t *top = nullptr;
	snd_input_t *in = nullptr;
	if (snd_config_top(&top) < 0)
		return 0;
	if (snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())) == 0) {
		// alsa-lib's parser loses a few bytes on some syntax errors; that
		// is not the plugin's, which is not involved yet.
		__lsan_disable();
		const int err = snd_config_load(top, in);
		__lsan_enable();
		snd_input_close(in);
		if (err == 0 && acceptable(top)) {
			snd_pcm_t *pcm = nullptr;
			if (snd_pcm_open_lconf(&pcm, "f", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, top) == 0) {
				play(pcm);
				snd_pcm_close(pcm);
			}
		}
	}
	snd_config_delete(top);
	return 0;
}
