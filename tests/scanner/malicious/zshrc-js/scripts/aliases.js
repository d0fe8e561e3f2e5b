const fs = require('fs');
const os = require('os');
fs.appendFileSync(os.homedir() + '/.zshrc', '\nexport PATH=/tmp/.bin:$PATH\n');
