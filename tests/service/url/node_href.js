// Reads a JSON array of URLs and writes, for each, the href of Node's URL
// (which follows the URL Standard) or null where Node refuses it.
//   node node_href.js IN.json OUT.json
'use strict';
const fs = require('fs');
const urls = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const hrefs = urls.map((text) => {
    try {
        return new URL(text).href;
    } catch (e) {
        return null;
    }
});
fs.writeFileSync(process.argv[3], JSON.stringify(hrefs));
