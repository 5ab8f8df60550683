#!/usr/bin/env bash
# Installs the Debian packages the client needs to build, run and test. Idempotent: only what is
# missing is installed. Works as root or through sudo.
set -euo pipefail

BUILD_PKGS=(
  cmake g++ pkg-config make ninja-build
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libsoup-3.0-dev
  nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev libbrotli-dev brotli
  libturbojpeg0-dev libyuv-dev libprotobuf-dev protobuf-compiler
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  libvpx-dev libx11-dev libxrandr-dev libxext-dev libxcomposite-dev libxfixes-dev libxi-dev
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-xfixes0-dev
  libpipewire-0.3-dev libpng-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev libnice-dev
)
RUN_PKGS=(
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libayatana-appindicator3-1 xdg-utils
)
TEST_PKGS=(
  xvfb xauth dbus dbus-x11 openbox xdotool x11-utils x11-xserver-utils imagemagick minisign openssl
  iproute2 curl clang libclang-rt-14-dev procps psmisc trayer nginx-light pulseaudio
  gnome-shell pipewire-bin wireplumber xdg-desktop-portal xdg-desktop-portal-gnome libglib2.0-bin
  dconf-service chromium
)

want=("${BUILD_PKGS[@]}" "${RUN_PKGS[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${TEST_PKGS[@]}"); fi

# Node may come from elsewhere than Debian (its npm then conflicts with Debian's); take any working one.
if [ "${1:-}" = "--test" ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
