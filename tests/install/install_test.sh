#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# cmake --install into a scratch DESTDIR: every file lands where alsa-lib and
# a user look for it, the staged module and snippet play without the build
# tree, and the uninstall target takes it all away again.
# Usage: install_test.sh BUILD_DIR PLUGIN_DIR CONF_DIR ENABLED_DIR DOC_DIR PACKAGE
build_dir=$1
plugin_dir=$2
conf_dir=$3
enabled_dir=$4
doc_dir=$5
package=$6
. "$(dirname "$0")/lib.sh"

# Installing writes the build directory's install_manifest.txt, which a real
# install from it may have written before: it is put back afterwards.
# So do the notes of the directories it made (install_dirs.txt).
manifest="$build_dir/install_manifest.txt"
for record in "$manifest" "$build_dir/install_dirs.txt"; do
	saved="$work/$(basename "$record").saved"
	if [[ -e $record ]]; then
		cp -p "$record" "$saved"
		cleanup_hooks+=("cp -p '$saved' '$record'")
	else
		cleanup_hooks+=("rm -f '$record'")
	fi
done
rm -f "$build_dir/install_dirs.txt"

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
for f in tarnelofifo.txt README.md copyright changelog.gz examples/asoundrc examples/fifo-pace \
	examples/fifo-stream.service examples/snapserver.conf examples/pipewire.conf examples/pulseaudio.pa; do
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
# module, named by its path as alsa-lib would find it in its plugin
# directory. (The link points at the real system path, so it is not followed
# here.)
make_config "$work/asound.conf" "$snippet" -- "pcm_type.tarnelofifo { lib \"$module\" }"
make_wav s16 48000 2 16 signed 0.3
if ALSA_CONFIG_PATH="$work/asound.conf" play_capture "$work/out" -D "tarnelofifo:$fifo" "$work/s16.wav"; then
	expect_stream "installed tarnelofifo:FIFO" "$work/out" "$work/s16.raw" 0 4
else
	fail "installed tarnelofifo: aplay failed: $(cat "$work/out.err")"
fi

# The uninstall target removes every installed file and the directories the
# install made (here all of them, DESTDIR was empty).
installed=$(wc -l < "$manifest")
if ! DESTDIR="$root" cmake --build "$build_dir" --target uninstall > "$work/uninstall.log" 2>&1; then
	cat "$work/uninstall.log" >&2
	fail "the uninstall target failed"
	finish
fi
left=$(find "$root" -mindepth 1)
if [[ -z $left ]]; then
	pass "uninstall removed all $installed files and every directory the install made"
else
	fail "left after uninstall: $left"
fi
# Run again, it has nothing left to do and says so.
if DESTDIR="$root" cmake --build "$build_dir" --target uninstall > "$work/uninstall.log" 2>&1 &&
	grep -q "Already gone: $root$plugin_dir/libasound_module_pcm_tarnelofifo.so" "$work/uninstall.log"; then
	pass "a second uninstall finds nothing to remove"
else
	fail "a second uninstall: $(cat "$work/uninstall.log")"
fi

# Directories that were there before stay, empty or not, and so does what
# others put there; the ones the install made below them go.
root="$work/shared-root"
mkdir -p "$root$plugin_dir" "$root$enabled_dir"
echo "pcm.other { type null }" > "$root$enabled_dir/40-other.conf"
before=$(cd "$root" && find . | sort)
if DESTDIR="$root" cmake --install "$build_dir" > "$work/install.log" 2>&1 &&
	DESTDIR="$root" cmake --build "$build_dir" --target uninstall > "$work/uninstall.log" 2>&1; then
	after=$(cd "$root" && find . | sort)
	if [[ $after == "$before" ]]; then
		pass "uninstall kept the directories that were there before, and another package's file"
	else
		fail "after install and uninstall the tree differs: $(diff <(echo "$before") <(echo "$after") || true)"
	fi
else
	cat "$work/install.log" "$work/uninstall.log" >&2
	fail "install or uninstall into a tree with shared directories failed"
fi

finish
