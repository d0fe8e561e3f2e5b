#!/usr/bin/env bash
# Configure ROS 2 apt sources and install the base packages.
set -euo pipefail
distro="${1:?usage: setup-ros.sh jazzy|humble}"
here="$(cd "$(dirname "$0")" && pwd)"
codename="$(. /etc/os-release && echo "$UBUNTU_CODENAME")"

apt-get update -q
apt-get install -y -q curl gnupg lsb-release
curl -fsSL https://raw.githubusercontent.com/ros/rosdistro/master/ros.key -o /usr/share/keyrings/ros-archive-keyring.gpg

for f in "$here"/apt/*.sources; do
  sed "s/@CODENAME@/$codename/" "$f" > "/etc/apt/sources.list.d/$(basename "$f")"
done
cp "$here/apt/preferences" /etc/apt/preferences.d/ros2

apt-get update -q
apt-get install -y -q --allow-downgrades "ros-$distro-ros-base" python3-colcon-common-extensions python3-rosdep
[[ -f /etc/ros/rosdep/sources.list.d/20-default.list ]] || rosdep init
home="$(getent passwd "${SUDO_USER:-root}" | cut -d: -f6)"
echo "source /opt/ros/$distro/setup.bash" >> "$home/.bashrc"
