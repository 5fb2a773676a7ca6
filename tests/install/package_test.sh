#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian package with CPack and checks it without installing it:
# its control fields, contents, copyright and changelog, lintian, and the
# extracted module and configuration played through with aplay.
#
# With TARNELO_TEST_SYSTEM_INSTALL=1 (as root; CI sets it, its machine is
# disposable) it also installs the package on this machine with dpkg -i,
# plays through the device with no ALSA environment variable set, and
# removes it with dpkg -r. A version that was installed before is repacked
# first and installed again at the end.
#
# The package of a cross build (ARCH other than this machine's) is checked
# the same way but not played or installed: this machine's programs cannot
# load its module.
# Usage: package_test.sh BUILD_DIR PACKAGE_NAME PLUGIN_DIR [ARCH]
build_dir=$1
package=$2
plugin_dir=$3
arch=${4:-$(dpkg --print-architecture)}
system_install=${TARNELO_TEST_SYSTEM_INSTALL:-0}
[[ $arch == "$(dpkg --print-architecture)" ]] || system_install=0
if [[ $system_install == 1 ]] && ((EUID != 0)); then
	echo "FAIL: TARNELO_TEST_SYSTEM_INSTALL=1 installs the package with dpkg, which needs root" >&2
	exit 1
fi
. "$(dirname "$0")/lib.sh"

# Without a tool that fills the Depends field the package build fails and
# names the tool, rather than making a package that depends on nothing.
# The tool is hidden in a mount namespace of cpack's own (needs root, or
# user namespaces).
missing_tools=(
	# program        Debian package
	"dpkg-shlibdeps  dpkg-dev"
	"file            file"
)
if ! unshare --map-root-user --mount true 2> /dev/null; then
	echo "(no mount namespace here: the package build without dpkg-shlibdeps or file is not tried)"
else
	for c in "${missing_tools[@]}"; do
		read -r tool provider <<< "$c"
		path=$(command -v "$tool") || { fail "$tool is not installed (scripts/deps.sh package installs it)"; continue; }
		path=$(readlink -f "$path")
		status=0
		unshare --map-root-user --mount sh -c 'mount --bind /dev/null "$1" && shift && exec "$@"' sh "$path" \
			cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/without-$tool" \
			> "$work/without-$tool.log" 2>&1 || status=$?
		made=$(find "$work/without-$tool" -name '*.deb' 2> /dev/null | head -1 || true)
		if ((status != 0)) && [[ -z $made ]] &&
			tr -s ' \n' '  ' < "$work/without-$tool.log" | grep -qF "$tool is not installed (Debian package $provider)"; then
			pass "without $tool the package build fails and names it"
		else
			fail "without $tool: cpack status $status, package '${made:-none}': $(cat "$work/without-$tool.log")"
		fi
	done
fi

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
doc="usr/share/doc/$package"
dpkg-deb --contents "$deb" > "$work/contents"
expected=(
	"^-.* \./${plugin_dir#/}/libasound_module_pcm_tarnelofifo\.so\$"
	"^-.* \./usr/share/alsa/alsa\.conf\.d/50-tarnelofifo\.conf\$"
	"^l.* \./etc/alsa/conf\.d/50-tarnelofifo\.conf -> /usr/share/alsa/alsa\.conf\.d/50-tarnelofifo\.conf\$"
	"^-.* \./$doc/tarnelofifo\.txt\$"
	"^-.* \./$doc/README\.md\$"
	"^-.* \./$doc/copyright\$"
	"^-.* \./$doc/changelog\.gz\$"
	"^-.* \./$doc/examples/asoundrc\$"
	"^-.* \./$doc/examples/fifo-pace\$"
	"^-.* \./$doc/examples/fifo-stream\.service\$"
	"^-.* \./$doc/examples/snapserver\.conf\$"
	"^-.* \./$doc/examples/pipewire\.conf\$"
	"^-.* \./$doc/examples/pulseaudio\.pa\$"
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
dpkg-deb --info "$deb" > "$work/info"
depends=$(dpkg-deb -f "$deb" Depends)
if [[ $depends =~ (^|, )libasound2\ \( && ! $depends =~ libasound2-dev ]]; then
	pass "Depends: $depends"
else
	fail "Depends does not name the runtime libasound2: $depends"
fi
[[ $(dpkg-deb -f "$deb" Package) == "$package" ]] && pass "Package: $package" ||
	fail "Package: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] && pass "Architecture: $arch" ||
	fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
version=$(dpkg-deb -f "$deb" Version)

# The extracted files: the copyright in Debian's machine-readable format
# with the licence, and a changelog whose newest entry is this version.
root="$work/root"
dpkg-deb -x "$deb" "$root"
copyright="$root/$doc/copyright"
if head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
	grep -qx 'License: LGPL-2.1+' "$copyright" &&
	grep -qF '/usr/share/common-licenses/LGPL-2.1' "$copyright"; then
	pass "copyright: machine-readable, LGPL-2.1+"
else
	fail "copyright is not the machine-readable LGPL-2.1+ file: $(head -5 "$copyright")"
fi
gzip -dc "$root/$doc/changelog.gz" > "$work/changelog"
logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1 || true)
[[ $logged == "$version" ]] && pass "changelog: newest entry $logged" ||
	fail "changelog's newest entry is $logged, the package is $version"

# lintian --pedantic: every tag fails, at every level, but for those the
# module's own message texts cause (a trace line that has always been
# spelled so).
accepted_tags=(
	"spelling-error-in-binary Receieved Received [${plugin_dir#/}/libasound_module_pcm_tarnelofifo.so]"
)
if ! command -v lintian > /dev/null; then
	fail "lintian is not installed (scripts/deps.sh tests installs it)"
elif ! lintian --pedantic --display-info --display-experimental --fail-on none "$deb" > "$work/lintian" 2>&1; then
	fail "lintian could not check the package: $(cat "$work/lintian")"
else
	# "X: package: tag details" without the level and the package.
	sed -nE 's/^[EWIPXO]: [^ ]+: //p' "$work/lintian" > "$work/lintian.tags"
	unexpected=$(grep -vxF -f <(printf '%s\n' "${accepted_tags[@]}") "$work/lintian.tags" || true)
	[[ -z $unexpected ]] && pass "lintian --pedantic: no tag but the $(wc -l < "$work/lintian.tags") accepted" ||
		fail "lintian --pedantic: $unexpected"
fi

# Debian's hardening, looked at in the packaged module itself: fortified
# functions (-D_FORTIFY_SOURCE=2), the stack protector, relocations made
# read-only and bound at load (relro, now), and no .comment section.
so="$root$plugin_dir/libasound_module_pcm_tarnelofifo.so"
readelf -W --dyn-syms --dynamic --program-headers --section-headers "$so" > "$work/readelf"
hardening=(
	# what|pattern in readelf's output|1 present, 0 absent
	"fortified functions|UND __[a-z]+_chk@|1"
	"the stack protector|UND __stack_chk_fail@|1"
	"relro|GNU_RELRO|1"
	"immediate binding|\(FLAGS\) +BIND_NOW|1"
	".comment section|\] \.comment |0"
)
for c in "${hardening[@]}"; do
	IFS='|' read -r what pattern present <<< "$c"
	found=0
	grep -qE -- "$pattern" "$work/readelf" && found=1
	state=absent
	((found)) && state=present
	if ((found == present)); then
		pass "packaged module: $what $state"
	else
		fail "packaged module: $what $state"
	fi
done

if [[ $arch != "$(dpkg --print-architecture)" ]]; then
	echo "(a package for $arch: not played on this $(dpkg --print-architecture) machine)"
	finish
fi

# The extracted module and snippet, loaded as alsa-lib loads the installed
# ones (the module named by its path, since it is not in the plugin
# directory), and the examples as a user copies them into ~/.asoundrc.
make_wav s16 48000 2 16 signed 0.3
make_config "$work/extracted.conf" "$root/usr/share/alsa/alsa.conf.d/50-tarnelofifo.conf" -- \
	"pcm_type.tarnelofifo { lib \"$root$plugin_dir/libasound_module_pcm_tarnelofifo.so\" }"
sed "s|\"/tmp/tarnelofifo\"|\"$fifo\"|" "$root/$doc/examples/asoundrc" > "$work/asoundrc"
# Plays every case through the device of the current configuration.
play_cases() {
	local what=$1 device lead
	for device in "tarnelofifo:$fifo" "tarnelofifo:FIFO=$fifo,LEAD_IN=48"; do
		lead=0
		[[ $device == *LEAD_IN=48 ]] && lead=192
		if play_capture "$work/out" -D "$device" "$work/s16.wav"; then
			expect_stream "$what $device" "$work/out" "$work/s16.raw" "$lead" 4
		else
			fail "$what $device: aplay failed: $(cat "$work/out.err")"
		fi
	done
	if aplay -L | grep -qx tarnelofifo; then
		pass "$what: aplay -L lists tarnelofifo"
	else
		fail "$what: aplay -L does not list tarnelofifo"
	fi
	if ALSA_CONFIG_PATH="$work/user.conf" play_capture "$work/out" -D fifo48k "$work/s16.wav"; then
		expect_stream "$what module with the example fifo48k" "$work/out" "$work/s16.raw" 0 4
	else
		fail "$what example fifo48k: aplay failed: $(cat "$work/out.err")"
	fi
}
make_config "$work/user.conf" "$work/asoundrc" -- \
	"pcm_type.tarnelofifo { lib \"$root$plugin_dir/libasound_module_pcm_tarnelofifo.so\" }"
ALSA_CONFIG_PATH="$work/extracted.conf" play_cases extracted

if [[ $system_install != 1 ]]; then
	echo "(dpkg -i and dpkg -r of the package run with TARNELO_TEST_SYSTEM_INSTALL=1)"
	finish
fi

# Installing it for real. What was installed before is repacked and put
# back at the end, whatever happens in between.
previous=
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
	if ! command -v dpkg-repack > /dev/null; then
		fail "$package is installed, and without dpkg-repack it could not be put back: not replacing it"
		finish
	fi
	previous_version=$(dpkg-query -W -f='${Version}' "$package")
	if ! (cd "$work" && dpkg-repack "$package" > "$work/repack.log" 2>&1); then
		cat "$work/repack.log" >&2
		fail "dpkg-repack $package failed: not replacing it"
		finish
	fi
	previous=$(find "$work" -maxdepth 1 -name "${package}_*.deb" | head -1)
	cleanup_hooks+=("dpkg -i '$previous' > /dev/null 2>&1")
	pass "repacked the installed $package $previous_version"
else
	cleanup_hooks+=("dpkg -r $package > /dev/null 2>&1")
fi
if ! dpkg -i "$deb" > "$work/dpkg.log" 2>&1; then
	cat "$work/dpkg.log" >&2
	fail "dpkg -i failed"
	finish
fi
pass "dpkg -i"

# No ALSA environment variable (lib.sh unsets them): the module comes from
# the plugin directory, the device from /etc/alsa/conf.d, as for any user;
# the examples from where the package put them.
sed "s|\"/tmp/tarnelofifo\"|\"$fifo\"|" "/$doc/examples/asoundrc" > "$work/asoundrc"
make_config "$work/user.conf" "$work/asoundrc"
play_cases installed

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

if [[ -n $previous ]]; then
	if dpkg -i "$previous" > "$work/dpkg.log" 2>&1 &&
		[[ $(dpkg-query -W -f='${Version}' "$package") == "$previous_version" ]]; then
		pass "put back the $package $previous_version that was installed before"
	else
		cat "$work/dpkg.log" >&2
		cp "$previous" "$build_dir/"
		fail "could not put back $package $previous_version: dpkg -i $build_dir/$(basename "$previous")"
	fi
fi
cleanup_hooks=()

finish
