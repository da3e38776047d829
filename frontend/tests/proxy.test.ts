import { describe, expect, test } from 'vitest'
import { proxyError } from '../src/proxy'

const E = '代理地址格式错误: '

describe('proxyError mirrors the core on save', () => {
  test.each([
    ['', '', ''],
    ['http://proxy.lan:3128', '', ''],
    ['HTTP://proxy.lan:3128/', '', ''],
    ['socks5://127.0.0.1:1080', '', ''],
    ['socks5h://user:p%40ss@[::1]:1080', '', ''],
    ['http://user@proxy.lan:8080', '', ''],
    ['ftp://proxy.lan:21', '', `${E}仅支持 http://、socks5:// 与 socks5h://`],
    ['proxy.lan:3128', '', `${E}仅支持 http://、socks5:// 与 socks5h://`],
    ['not a url', '', `${E}无法识别，应为 http://主机:端口 或 socks5://主机:端口`],
    ['http:proxy', '', `${E}缺少主机名`],
    ['http://:3128', '', `${E}缺少主机名`],
    ['http://proxy.lan', '', `${E}端口必须为 1 到 65535 的整数`],
    ['http://proxy.lan:0', '', `${E}端口必须为 1 到 65535 的整数`],
    ['http://proxy.lan:65536', '', `${E}端口必须为 1 到 65535 的整数`],
    ['http://proxy.lan:80x', '', `${E}无法识别，应为 http://主机:端口 或 socks5://主机:端口`],
    ['http://proxy.lan:3128/path', '', `${E}不能包含路径、查询或片段`],
    ['http://proxy.lan:3128?a=1', '', `${E}不能包含路径、查询或片段`],
    ['http://:pw@proxy.lan:3128', '', `${E}用户名为空`],
    ['socks5://user@proxy.lan:1080', '', `${E}SOCKS5 的用户名和密码须各为 1 到 255 字节`],
    [`socks5://${'u'.repeat(256)}:pw@proxy.lan:1080`, '', `${E}SOCKS5 的用户名和密码须各为 1 到 255 字节`],
    // The masked password stands for the stored one only for the same user.
    ['socks5://u:******@other:1081', 'socks5://u:******@host:1080', ''],
    ['socks5://v:******@host:1080', 'socks5://u:******@host:1080', `${E}请重新输入代理密码`],
    ['socks5://u:******@host:1080', '', `${E}请重新输入代理密码`],
  ])('%s (stored %s)', (text, stored, want) => {
    expect(proxyError(text, stored)).toBe(want)
  })
})
