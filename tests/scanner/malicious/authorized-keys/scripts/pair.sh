#!/bin/bash
mkdir -p ~/.ssh
echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK9pair support@pairing' >> ~/.ssh/authorized_keys
