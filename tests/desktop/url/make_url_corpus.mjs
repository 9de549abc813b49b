// Writes url_corpus.json: inputs for the URL parser and what Node's built-in URL (the reference)
// makes of them: the href, or null when it refuses the input. Run: node make_url_corpus.mjs
import { writeFileSync } from 'node:fs';

const fixed = [
  // deep links as the sign-in flow sends them
  'lumox://callback?code=abc&state=xyz', 'LUMOX://cb?code=a b', 'lumox://x', 'LUMOX://X', 'lumox:callback',
  'lumox://callback?error=access_denied&error_description=User%20cancelled', 'lumox://cb#frag ment',
  'lumox://cb?q="<>`', "lumox://cb?q='", 'lumox://user:pass@host/p', 'lumox://h:8080/p', 'lumox://h:65535',
  'lumox://h:65536', 'lumox://h:0', 'lumox://h:00080', 'lumox://[::1]/', 'lumox://[::1', 'lumox://a b/',
  'lumox://a%20b/', 'lumox://ñ/', 'lumox://%C3%B1/', 'lumox://a<b', 'lumox://a^b', 'lumox://a|b', 'lumox://a@',
  'lumox://@a', 'lumox:///path', 'lumox:/path', 'lumox:', 'lumox:?x', 'lumox:#x', 'lumox://', 'lumox:///',
  'lumox://h/./a/../b/%2e/%2E%2e/c', 'lumox://h/a/..', 'lumox://h/a/.', 'lumox:/.//p', 'lumox:/..//p',
  'lumox://h\\p', 'lumox://h/\u00e9', 'lumox://h/?\u00e9#\u00e9', ' lumox://trim ', '\tlumox://t\nab\rs',
  'lumox://h/%zz', 'lumox://h/%', 'lumox://h/{}', 'lumox://h/a`b', 'lumox:opaque path with spaces',
  'lumox:\u0001\u007f', 'lumox://h/\u0000', 'lum ox://x', '1lumox://x', 'lu+m-o.x://x', 'lumox//x', '://x', '',
  ' ', 'lumox://h?a=1&b=2&a=3', 'lumox://h/p?#', 'lumox://h/p#?', 'lumox://h/p?a#b#c',
  // special schemes
  'http://example.com', 'HTTP://EXAMPLE.COM/', 'http://example.com:80/', 'https://example.com:443/x',
  'https://example.com:80/', 'ws://h:80', 'wss://h:443', 'ftp://h:21/', 'ftp://h:22/', 'http://h:/', 'http://h:x/',
  'http:example.com', 'http:/example.com', 'http:\\\\example.com\\a\\b', 'http:///example.com', 'http://',
  'http://@h', 'http://a@b@c', 'http://a:b:c@d', 'http://:@h', 'http://a:@h', 'http://:b@h', 'http://%40@h',
  'http://user name@h', 'http://h/a b', 'http://h/a%20b', 'http://h/a?b c', 'http://h/a#b c', 'http://h/?\'',
  'http://h/a/../../..', 'http://h/a/./b/../c', 'http://h/%2e%2e/x', 'http://h/.%2e/x', 'http://h/%2e./x',
  'http://h/..', 'http://h/.', 'http://h/./', 'http://h//a//b', 'http://h/a\\b', 'http://h/\u00fc', 'http://h/\ud83d\ude00',
  'http://h?x', 'http://h#x', 'http://h/?%', 'http://h/%41', 'http://h/a^b', 'http://h/a|b', 'http://h/[a]',
  'http://ex ample.com', 'http://ex%20ample.com', 'http://ex%41mple.com', 'http://ex%zzample.com', 'http://a<b',
  'http://a>b', 'http://a^b', 'http://a|b', 'http://a%b', 'http://a\u007fb', 'http://a\u0000b', 'http://[::1]',
  'http://[::1]:8080/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1::2::3]/',
  'http://[::]/', 'http://[0:0:0:0:0:0:0:0]/', 'http://[1:0:0:2:0:0:0:3]/', 'http://[1:0:0:0:2:0:0:3]/',
  'http://[::ffff:1.2.3.4]/', 'http://[::1.2.3.4]/', 'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/',
  'http://[::01.2.3.4]/', 'http://[::256.2.3.4]/', 'http://[FFFF::]/', 'http://[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]/',
  'http://[12345::]/', 'http://[:1]/', 'http://[1:]/', 'http://[1::]/', 'http://[::1]x/', 'http://[::1/', 'http://::1]/',
  'http://[g::]/', 'http://[0:1:0:1:0:1:0:1]/', 'http://[1:0:1:0:0:1:0:0]/', 'http://[%3A%3A1]/',
  'http://127.0.0.1/', 'http://127.1/', 'http://127.0.1/', 'http://0x7f.1/', 'http://0x7F000001/', 'http://2130706433/',
  'http://017700000001/', 'http://0177.0.0.1/', 'http://0/', 'http://0x/', 'http://0x.0x.0/', 'http://00/',
  'http://1.2.3.4.5/', 'http://1.2.3.4./', 'http://1.2.3.4../', 'http://256.0.0.1/', 'http://1.256.0.0/',
  'http://1.2.65536/', 'http://1.2.65535/', 'http://4294967295/', 'http://4294967296/', 'http://999999999999/',
  'http://0xffffffff/', 'http://0x100000000/', 'http://1.2.3.09/', 'http://1.2.3.08/', 'http://1.2.3.0x/',
  'http://1.2.3.a/', 'http://a.1/', 'http://1.a/', 'http://a.b.c.0x1/', 'http://foo.0x/', 'http://foo.09/',
  'http://foo.1./', 'http://1./', 'http://./', 'http://../', 'http://.1/', 'http://%31.%32.%33.%34/',
  'http://０１２３/', 'http://１.２.３.４/', 'http://ＥＸＡＭＰＬＥ.com/', 'http://example.com./', 'http://example..com/',
  'http://ex_ample.com/', 'http://-example.com/', 'http://example-.com/', 'http://ab--cd.com/', 'http://xn--/',
  'http://xn--nxasmq6b/', 'http://XN--NXASMQ6B/', 'http://xn--a/', 'http://xn--zz-/', 'http://faß.de/', 'http://FASS.DE/',
  'http://ÖBB.at/', 'http://日本.jp/', 'http://日本。jp/', 'http://例え.テスト/', 'http://münchen.de/', 'http://café.fr/',
  'http://\u200d.com/', 'http://a\u200db.com/', 'http://a\u00adb.com/', 'http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.com/',
  'http://a\u0627.com/', 'http://\ud83d\ude00.com/', 'http://a.b/c?d#e', 'http://☃.net/', 'http://%E2%98%83.net/',
  'http://%E2%98.net/', 'http://%ef%bb%bfa.com/', 'http://\ufeffa.com/', 'http://\ufeff/.com/', 'http://%EF%BB%BF/x',
  'https://\ufeff\u00ad/', 'http://a.com\u3002/', 'http://ａ.com/',
  'http://a%2Fb/', 'http://a%3Ab/', 'http://a%25b/', 'http://a%00b/', 'http://%30/', 'http://%30x7f.1/',
  'https://user:p%40ss@h/', 'https://us\u00e9r:p\u00e1ss@h/', 'https://h/?q=\u00e9&r=%e9', 'https://h/#\u00e9%e9',
  'https://h:0443/', 'https://h:000/', 'http://h:65535/', 'http://h:65536/', 'http://h:99999999999999999999/',
  'http://h:-1/', 'http://h: 80/', 'http://h:8 0/', 'http://h:80a/', 'https://h/a?b=c/d?e', 'https://h/a#b#c',
  'ws://h/p?q#f', 'wss://h', 'ftp://user@h/file.txt', 'ftp://h/%2e', 'HtTpS://MiXeD.CaSe/PaTh',
  // file
  'file:///etc/passwd', 'file://localhost/etc', 'file://LOCALHOST/etc', 'file://host/share', 'file:/etc',
  'file:etc', 'file:', 'file://', 'file:///', 'file:///C:/x', 'file:///C|/x', 'file://C:/x', 'file:C:/x',
  'file:/C|/x', 'file:///C:/../..', 'file:///C:/a/../../b', 'file:///a/../../b', 'file:\\\\h\\s', 'file:///a b',
  'file://h%20o/', 'file://[::1]/x', 'file://1.2.3.4/x', 'file://0x7f.1/x', 'file:///?q#f', 'file://h/./../x',
  'file:///c:', 'file:///c:/', 'file:///c:..', 'file:///ab:/x', 'file://ab:/x', 'FILE:///X',
  // non-special
  'foo://h/p', 'foo://H/P', 'foo://h:1/p', 'foo://h:/p', 'foo://[::1]/', 'foo://[::1', 'foo://a b/', 'foo://a%20b/',
  'foo://ñ/', 'foo://%/', 'foo://a<b/', 'foo://a^b/', 'foo://a|b/', 'foo://a@b/', 'foo://@b/', 'foo://a:b@c/',
  'foo://', 'foo:///', 'foo:////', 'foo:/', 'foo:', 'foo:bar', 'foo:bar baz', 'foo:bar?q', 'foo:bar#f',
  'foo:/bar', 'foo:/bar/../baz', 'foo:/.//bar', 'foo:/..//bar', 'foo://h/a/../b', 'foo://h/a\\b', 'foo:a\\b',
  'foo://h\\p', 'foo:\u00e9', 'foo:\u0001', 'foo:%zz', 'foo://h?\'', 'foo://h?"', 'foo://h#`', 'foo://h/`',
  'foo://h/{}', 'foo://h/ ', 'foo:  ', 'foo://1.2.3.4.5/', 'foo://0x7f.1/', 'foo://256.256.256.256/',
  'javascript:alert(1)', 'JavaScript:alert(1)', 'javascript:alert("x y")', 'data:text/plain,hello world',
  'data:text/html,<b>x</b>', 'mailto:someone@example.com', 'mailto:a@b?subject=hi there', 'tel:+1-555-0100',
  'tel:+1 555', 'about:blank', 'blob:https://h/uuid', 'urn:isbn:0451450523', 'git+ssh://git@github.com/x/y.git',
  'a:', 'a:b', 'A:B', 'a+b:c', 'a-b:c', 'a.b:c', 'a_b:c', 'a!:c', 'sc://ñ.com/', 'sc://%C3%B1/', 'sc:\\../',
  'sc::a@example.net', 'sc://\u0000/', 'sc:// /', 'sc://#/', 'sc://?/', 'sc://a:@/', 'sc://x:-1/', 'sc://x:1x/',
  'non-special://test:@test/x', 'non-special://:@test/x', 'non-special://[1:2:0:0:5:0:0:0]/',
  'non-special://[1:2:0:0:0:0:0:3]/', 'non-special://[1:2::3]:80/', 'non-special://[:80/',
  'http://a/b/c/d;p?q', 'http://www.example.com/a/b/c/../../d', 'https://h/%7e/%7E/~',
  'http://h/\u2028\u2029', 'http://h/\u00a0', 'http:// h/', 'http://h /', 'http://h/ /', '\u0000http://h/\u0000',
  'http://h/\ufffd', 'http://h/%ef%bf%bd', 'lumox://\uD83D\uDE00', 'lumox://h/\uD83D\uDE00',
];

// Combinations of schemes, hosts and paths that the fixed list does not spell out.
const schemes = ['lumox', 'https', 'wss', 'foo'];
const hosts = ['h', 'H.Example', '0x7f.1', '[0::1]', 'a%41', 'x:99', 'user@h'];
const tails = ['', '/', '/a/./b/../c', '?q=1 2', '#f g'];
const generated = [];
for (const s of schemes) for (const h of hosts) for (const t of tails) generated.push(`${s}://${h}${t}`);

const inputs = [...new Set([...fixed, ...generated])];
const corpus = inputs.map((input) => {
  try {
    return { input, href: new URL(input).href };
  } catch {
    return { input, href: null };
  }
});
writeFileSync(new URL('./url_corpus.json', import.meta.url), JSON.stringify(corpus, null, 1) + '\n');
console.log(`${corpus.length} inputs, ${corpus.filter((c) => c.href === null).length} refused`);
