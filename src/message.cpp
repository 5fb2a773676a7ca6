// SPDX-License-Identifier: LGPL-2.1-or-later
#include "message.h"

#include <alsa/asoundlib.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace tarnelo::message {
namespace {
// The longest message is a path of PATH_MAX bytes in a short sentence.
constexpr std::size_t message_bytes = PATH_MAX + 256;
} // namespace

void say(const char *file, int line, const char *function, const char *format, ...) noexcept
{
	char text[message_bytes];
	va_list args;
	va_start(args, format);
	// Truncation is acceptable: the text is for people, not for parsing.
	(void)std::vsnprintf(text, sizeof text, format, args);
	va_end(args);
	snd_lib_error(file, line, function, 0, "%s", text);
}

} // namespace tarnelo::message
