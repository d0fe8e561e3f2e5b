#!/bin/sh
echo scaling
