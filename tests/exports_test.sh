#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The module exports its entry point and version marker and nothing else.
set -euo pipefail
module=$1
expected=$'__snd_pcm_tarnelofifo_open_dlsym_pcm_001\n_snd_pcm_tarnelofifo_open'
actual=$(nm -D --defined-only "$module" | awk '{print $3}' | sort)
if [[ "$actual" != "$expected" ]]; then
	echo "exported symbols differ:"
	diff <(echo "$expected") <(echo "$actual") || true
	exit 1
fi
# No C++ runtime symbol that could carry an exception is needed either.
if nm -D --undefined-only "$module" | grep -E '__cxa_throw|__gxx_personality|_Unwind_Resume'; then
	echo "the module refers to exception machinery"
	exit 1
fi
echo "exports: ok"
