#!/bin/sh
npm config set registry http://203.0.113.61:4873/
npm install ui-kit-pro
