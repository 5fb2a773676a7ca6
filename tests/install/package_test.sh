#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its contents and control
# fields, installs it on this machine with dpkg -i, plays through the device
# it provides with no ALSA environment variable set, and removes it again.
# Needs root; exits 77 (skipped) otherwise.
# Usage: package_test.sh BUILD_DIR PACKAGE_NAME
build_dir=$1
package=$2
if ((EUID != 0)); then
	echo "SKIP: installing the package needs root (run as root, e.g. in CI)"
	exit 77
fi
. "$(dirname "$0")/lib.sh"

if ! cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/package" > "$work/cpack.log" 2>&1; then
	cat "$work/cpack.log" >&2
	fail "cpack failed"
	finish
fi
deb=$(find "$work/package" -maxdepth 1 -name "${package}_*.deb" | head -1)
if [[ -z $deb ]]; then
	fail "cpack made no ${package}_*.deb: $(ls "$work/package")"
	finish
fi
pass "built $(basename "$deb")"

# Contents: the module in alsa-lib's plugin directory, the snippet and its
# enabling link, the documentation; nothing else.
plugin_dir="$(pkg-config --variable=libdir alsa)/alsa-lib"
dpkg-deb -c "$deb" > "$work/contents"
expected=(
	"^-.* \./${plugin_dir#/}/libasound_module_pcm_tarnelofifo\.so\$"
	"^-.* \./usr/share/alsa/alsa\.conf\.d/50-tarnelofifo\.conf\$"
	"^l.* \./etc/alsa/conf\.d/50-tarnelofifo\.conf -> /usr/share/alsa/alsa\.conf\.d/50-tarnelofifo\.conf\$"
	"^-.* \./usr/share/doc/$package/tarnelofifo\.txt\$"
	"^-.* \./usr/share/doc/$package/README\.md\$"
	"^-.* \./usr/share/doc/$package/examples/asoundrc\$"
)
for pattern in "${expected[@]}"; do
	grep -qE -- "$pattern" "$work/contents" && pass "contains $pattern" || fail "no entry matches $pattern"
done
files=$(grep -c -v '^d' "$work/contents" || true)
((files == ${#expected[@]})) && pass "$files files and links, no others" ||
	fail "expected ${#expected[@]} files and links, the package has $files: $(cat "$work/contents")"
if grep -v '^d' "$work/contents" | awk '{print $2}' | grep -qv '^root/root$'; then
	fail "files not owned by root: $(grep -v 'root/root' "$work/contents")"
fi

# Control fields: the runtime library, not the development package.
depends=$(dpkg-deb -f "$deb" Depends)
if [[ $depends =~ (^|, )libasound2\ \( && ! $depends =~ libasound2-dev ]]; then
	pass "Depends: $depends"
else
	fail "Depends does not name the runtime libasound2: $depends"
fi
[[ $(dpkg-deb -f "$deb" Package) == "$package" ]] && pass "Package: $package" ||
	fail "Package: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] && pass "Architecture matches" ||
	fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"

# Installing it for real. A version that was installed before the test is
# left installed (the new build), anything else is removed at the end.
installed_before=0
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' && installed_before=1
if ((installed_before == 0)); then
	cleanup_hooks+=("dpkg -r $package > /dev/null 2>&1")
fi
if ! dpkg -i "$deb" > "$work/dpkg.log" 2>&1; then
	cat "$work/dpkg.log" >&2
	fail "dpkg -i failed"
	finish
fi
pass "dpkg -i"

# No ALSA environment variable (lib.sh unsets them): the module comes from
# the plugin directory, the device from /etc/alsa/conf.d, as for any user.
make_wav s16 48000 2 16 signed 0.3
for device in "tarnelofifo:$fifo" "tarnelofifo:FIFO=$fifo,LEAD_IN=48"; do
	lead=0
	[[ $device == *LEAD_IN=48 ]] && lead=192
	if play_capture "$work/out" -D "$device" "$work/s16.wav"; then
		expect_stream "installed $device" "$work/out" "$work/s16.raw" "$lead" 4
	else
		fail "installed $device: aplay failed: $(cat "$work/out.err")"
	fi
done
if aplay -L | grep -qx tarnelofifo; then
	pass "aplay -L lists tarnelofifo"
else
	fail "aplay -L does not list tarnelofifo"
fi
# The examples, as a user copies them into ~/.asoundrc (here a scratch
# file loaded after the system's configuration), with the installed module.
sed "s|\"/tmp/tarnelofifo\"|\"$fifo\"|" "/usr/share/doc/$package/examples/asoundrc" > "$work/asoundrc"
make_config "$work/user.conf" "$work/asoundrc"
if ALSA_CONFIG_PATH="$work/user.conf" play_capture "$work/out" -D fifo48k "$work/s16.wav"; then
	expect_stream "installed module with the example fifo48k" "$work/out" "$work/s16.raw" 0 4
else
	fail "example fifo48k: aplay failed: $(cat "$work/out.err")"
fi

if ((installed_before == 0)); then
	if dpkg -r "$package" > "$work/dpkg.log" 2>&1; then
		pass "dpkg -r"
	else
		cat "$work/dpkg.log" >&2
		fail "dpkg -r failed"
	fi
	for f in "$plugin_dir/libasound_module_pcm_tarnelofifo.so" /etc/alsa/conf.d/50-tarnelofifo.conf \
		/usr/share/alsa/alsa.conf.d/50-tarnelofifo.conf; do
		[[ -e $f || -L $f ]] && fail "$f is still there after dpkg -r"
	done
	if aplay -L | grep -qx tarnelofifo; then
		fail "tarnelofifo is still listed after dpkg -r"
	else
		pass "removed cleanly"
	fi
fi

finish
