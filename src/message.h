// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's one voice. Every message, error or trace, goes through say(),
// which hands it to alsa-lib's error hook as alsa-lib's own SNDERR does:
// with the call site's file, line and function. alsa-lib declares that hook
// without a format attribute; say() has one, so the compiler checks each
// format's arguments.
#pragma once

namespace tarnelo::message {

[[gnu::format(printf, 4, 5)]] void say(const char *file, int line, const char *function, const char *format,
				       ...) noexcept;

} // namespace tarnelo::message

// A macro only because the call site's file, line and function are wanted,
// exactly as alsa-lib's own SNDERR reports them.
#define TARNELO_MSG(...) ::tarnelo::message::say(__FILE__, __LINE__, __func__, __VA_ARGS__)
