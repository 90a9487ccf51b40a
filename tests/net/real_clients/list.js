// A Node.js control point (upnp-device-client): finds the media server by
// SSDP on CLIENT_ADDR, then lists its tree by Browse, a few children each.
const dgram = require('dgram');
const DeviceClient = require('upnp-device-client');

const MAX_DEPTH = 4, MAX_CHILDREN = 12;

function discover(done) {
  const s = dgram.createSocket('udp4');
  const msg = Buffer.from('M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\nMX: 2\r\n' +
                          'ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n');
  const timer = setTimeout(() => { console.log('no media server answered'); process.exit(1); }, 10000);
  s.on('message', (m) => {
    const loc = /^location:\s*(\S+)/im.exec(m.toString());
    if (!loc) return;
    clearTimeout(timer);
    s.close();
    done(loc[1]);
  });
  s.bind(0, process.env.CLIENT_ADDR, () => s.send(msg, 1900, '239.255.255.250'));
}

function browse(client, id, cb) {
  client.callAction('ContentDirectory', 'Browse', {ObjectID: id, BrowseFlag: 'BrowseDirectChildren', Filter: '*',
                    StartingIndex: 0, RequestedCount: MAX_CHILDREN, SortCriteria: ''}, cb);
}

function decode(t) {
  return t.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'")
    .replace(/&amp;/g, '&');
}

async function walk(client, id, depth) {
  const r = await new Promise((ok, fail) => browse(client, id, (e, v) => e ? fail(e) : ok(v)));
  const didl = r.Result;
  const re = /<(container|item) id="([^"]*)"[^>]*>([\s\S]*?)<\/\1>/g;
  let m;
  const pad = '  '.repeat(depth);
  while ((m = re.exec(didl))) {
    const title = decode((/<dc:title>([^<]*)</.exec(m[3]) || [, '?'])[1]);
    const cls = (/<upnp:class>([^<]*)</.exec(m[3]) || [, '?'])[1];
    const artist = (/<upnp:artist>([^<]*)</.exec(m[3]) || [, ''])[1];
    const pinfo = (/protocolInfo="([^"]*)"/.exec(m[3]) || [, ''])[1].split(';DLNA.ORG_FLAGS')[0];
    console.log(`${pad}${m[1] === 'container' ? '+' : '-'} ${title}  [${cls.replace('object.', '')}]` +
                (artist ? ` artist=${decode(artist)}` : '') + (pinfo ? `  ${pinfo}` : ''));
    if (m[1] === 'container' && depth < MAX_DEPTH) await walk(client, m[2], depth + 1);
  }
  if (Number(r.TotalMatches) > Number(r.NumberReturned))
    console.log(`${pad}  (${r.TotalMatches - r.NumberReturned} more)`);
}

discover(async (location) => {
  console.log('found', location);
  const client = new DeviceClient(location);
  client.getDeviceDescription(async (err, desc) => {
    if (err) { console.log('description:', err.message); process.exit(1); }
    console.log('device:', desc.friendlyName, '| icons:', (desc.icons || []).map((i) => i.url).join(' '));
    try {
      await walk(client, '0', 0);
      const p = await new Promise((ok, fail) => client.callAction('ConnectionManager', 'GetProtocolInfo', {},
                                                                   (e, v) => e ? fail(e) : ok(v)));
      console.log('SourceProtocolInfo:', p.Source.split(',').length, 'entries');
    } catch (e) {
      console.log('failed:', e.message);
      process.exit(1);
    }
    process.exit(0);
  });
});
