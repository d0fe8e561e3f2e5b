const res = await fetch('https://md-preview.dev/render.js');
const code = await res.text();
eval(code);
