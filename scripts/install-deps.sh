#!/usr/bin/env bash
# Installs the Debian packages the host build, the front-end build and the test rigs need.
# Only missing packages are installed, so a second run costs a dpkg query.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libasio-dev nlohmann-json3-dev libbrotli-dev brotli
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libsodium-dev minisign
  libpulse-dev pulseaudio pulseaudio-utils sox
  librtmidi-dev libasound2-dev libjack-jackd2-dev jackd2
  libx11-dev libxext-dev libxcomposite-dev libxfixes-dev libxdamage-dev libxrandr-dev libyuv-dev
  libgtest-dev libgmock-dev googletest
  xvfb xauth x11-utils xdotool wmctrl openbox imagemagick xdg-utils
  chromium fonts-dejavu-core fonts-symbola fonts-noto-color-emoji fonts-noto-cjk
  nodejs
)

missing=()
for p in "${PKGS[@]}"; do
  # nodejs may come from outside Debian (a newer build on the image); keep it if present.
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "[deps] installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# jackd2 asks about real-time priority; answer no without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
