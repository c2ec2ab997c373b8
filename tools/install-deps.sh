#!/usr/bin/env bash
# Installs the Debian packages the updater needs, skipping what is already there.
#   tools/install-deps.sh build   - what building and running the updater needs
#   tools/install-deps.sh test    - that, plus what the tests need (Xvfb, xdotool, a PostgreSQL
#                                   server for the site record, ...) and the kernel the
#                                   real-kernel tests boot in QEMU
set -euo pipefail

build_packages=(
    build-essential cmake pkg-config ccache
    juce-modules-source
    libhidapi-dev libusb-1.0-0-dev libudev-dev libsystemd-dev libsqlite3-dev libpq-dev libsodium-dev
    libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
    fonts-wqy-microhei zenity
    libxss1
)
test_packages=(
    libgtest-dev
    xvfb xauth xdotool x11-utils imagemagick
    dbus-daemon
    libxss-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-tra desktop-file-utils
    locales
    qemu-system-x86 busybox-static udev
    jq python3 iproute2 minisign
    postgresql
    clang libclang-rt-14-dev
    lintian appstream shared-mime-info libglib2.0-bin man-db
)

wanted=("${build_packages[@]}")
if [ "${1:-build}" = "test" ]; then
    wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        SUDO=sudo
    else
        SUDO=
    fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-build}" = "test" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        sudo "$(dirname "$0")/fetch-test-kernel.sh"
    else
        "$(dirname "$0")/fetch-test-kernel.sh"
    fi
fi
