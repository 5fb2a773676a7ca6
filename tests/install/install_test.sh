#!/usr/bin/env bash
# cmake --install into a scratch DESTDIR: every file lands where alsa-lib and
# a user look for it, and the staged module and snippet play without the
# build tree.
# Usage: install_test.sh BUILD_DIR PLUGIN_DIR CONF_DIR ENABLED_DIR DOC_DIR
build_dir=$1
plugin_dir=$2
conf_dir=$3
enabled_dir=$4
doc_dir=$5
. "$(dirname "$0")/lib.sh"

root="$work/root"
if ! DESTDIR="$root" cmake --install "$build_dir" > "$work/install.log" 2>&1; then
	cat "$work/install.log" >&2
	fail "cmake --install failed"
	finish
fi

# Where alsa-lib looks on this machine: the multiarch libdir of libasound.
libasound=$(pkg-config --variable=libdir alsa)
if [[ $plugin_dir == "$libasound/alsa-lib" ]]; then
	pass "plugin directory $plugin_dir"
else
	fail "plugin directory $plugin_dir, alsa-lib's is $libasound/alsa-lib"
fi

module="$root$plugin_dir/libasound_module_pcm_tarnelofifo.so"
snippet="$root$conf_dir/50-tarnelofifo.conf"
link="$root$enabled_dir/50-tarnelofifo.conf"
[[ -f $module ]] && pass "module installed" || fail "no module at $module"
[[ -f $snippet ]] && pass "snippet installed" || fail "no snippet at $snippet"
if [[ -L $link && $(readlink "$link") == "$conf_dir/50-tarnelofifo.conf" ]]; then
	pass "snippet enabled by $enabled_dir/50-tarnelofifo.conf -> $(readlink "$link")"
else
	fail "$link is not a link to $conf_dir/50-tarnelofifo.conf"
fi
for f in tarnelofifo.txt README.md examples/asoundrc; do
	found=$(find "$root" -path "*/$doc_dir/$f" -type f | head -1)
	[[ -n $found ]] && pass "${found#"$root"}" || fail "no $doc_dir/$f installed"
done
# Nothing from the tests is installed.
extra=$(find "$root" -type f | grep -v -e "/$doc_dir/" -e "$plugin_dir/libasound_module_pcm_tarnelofifo.so\$" \
	-e "$conf_dir/50-tarnelofifo.conf\$" || true)
[[ -z $extra ]] && pass "nothing else installed" || fail "also installed: $extra"
# The module is stripped of nothing it needs: it still exports its entry.
if nm -D --defined-only "$module" | grep -q ' _snd_pcm_tarnelofifo_open$'; then
	pass "the installed module exports _snd_pcm_tarnelofifo_open"
else
	fail "the installed module does not export _snd_pcm_tarnelofifo_open"
fi

# The staged files work as installed ones would: the snippet, and the
# module from its plugin directory. (The link points at the real system
# path, so it is not followed here.)
make_config "$work/asound.conf" "$snippet"
make_wav s16 48000 2 16 signed 0.3
if ALSA_PLUGIN_DIR="$root$plugin_dir" ALSA_CONFIG_PATH="$work/asound.conf" \
	play_capture "$work/out" -D "tarnelofifo:$fifo" "$work/s16.wav"; then
	expect_stream "installed tarnelofifo:FIFO" "$work/out" "$work/s16.raw" 0 4
else
	fail "installed tarnelofifo: aplay failed: $(cat "$work/out.err")"
fi

finish
