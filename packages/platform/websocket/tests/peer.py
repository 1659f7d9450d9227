"""Independent WebSocket peer for the interoperability tests (python3-websockets).

client PORT: connects to ws://127.0.0.1:PORT/ with an Origin header, exchanges binary
             messages of several sizes with an echo server, pings, sends text, closes
             with 1000 and checks the server's close code.
server:      serves an echo endpoint on a free loopback port, prints the port on one line,
             answers one connection and exits when it has closed with status 0.
Exit status 0 when everything held; otherwise a message on stderr and status 1.
"""
import asyncio
import sys

import websockets


async def client(port):
    uri = f"ws://127.0.0.1:{port}/"
    async with websockets.connect(uri, origin="http://localhost:44631", max_size=None,
                                  compression=None) as ws:
        for size in (0, 1, 125, 126, 65535, 65536, 1 << 20, 3 << 20):
            data = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(size)) if size < 70000 \
                else bytes(range(256)) * (size // 256)
            await ws.send(data)
            back = await ws.recv()
            if back != data:
                raise SystemExit(f"echo of {size} bytes differs")
        pong = await ws.ping(b"hello")
        await asyncio.wait_for(pong, 5)
        await ws.send("h\u00e9llo")
        back = await ws.recv()
        if back != "h\u00e9llo":
            raise SystemExit(f"text echo differs: {back!r}")
        await ws.close(code=1000, reason="bye")
        if ws.close_code != 1000:
            raise SystemExit(f"close code {ws.close_code}")


async def server():
    done = asyncio.get_running_loop().create_future()

    async def echo(ws, path=None):
        try:
            async for message in ws:
                await ws.send(message)
        finally:
            if not done.done():
                done.set_result(ws.close_code)

    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None, compression=None) as srv:
        port = next(iter(srv.sockets)).getsockname()[1]
        print(port, flush=True)
        code = await asyncio.wait_for(done, 60)
        if code != 1000:
            raise SystemExit(f"close code {code}")


def main():
    if sys.argv[1] == "client":
        asyncio.run(client(int(sys.argv[2])))
    else:
        asyncio.run(server())


if __name__ == "__main__":
    main()
