// Serves the front end on 127.0.0.1 to look at it in a browser in sample
// mode: node serve.js [port]
import { startServer } from './harness.js';

const srv = await startServer({ port: Number(process.argv[2] || 0) });
console.log(`Sample mode: ${srv.url}?sample=branch`);
console.log('  sample=first|branch|server|down|outdated|unreachable|paused, os=darwin|windows, noclient=1');
