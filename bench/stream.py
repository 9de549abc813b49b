"""The reply-stream benchmark: a fake Ollama server that sends tokens stamped with their send time,
N concurrent reply streams read from lumoxd, and /health probed during the run.

    python3 stream.py <daemon port> <fake port> <N> <fast|50>
Prints: streams tokens tokens/s p50_ms p99_ms health_p99_ms
"""
import asyncio, json, sys, time

DAEMON, FAKE, N, MODE = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
TOKENS = 200 if MODE == "fast" else 50


async def fake_ollama(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.decode().split("\r\n"):
            if line.lower().startswith("content-length:"):
                length = int(line.split(":")[1])
        await reader.readexactly(length)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n")
        for _ in range(TOKENS):
            line = json.dumps({"message": {"role": "assistant", "content": "T%d;" % time.time_ns()}, "done": False}) + "\n"
            writer.write(b"%x\r\n%s\r\n" % (len(line), line.encode()))
            await writer.drain()
            if MODE != "fast":
                await asyncio.sleep(1 / 50)
        last = json.dumps({"message": {"role": "assistant", "content": ""}, "done": True}) + "\n"
        writer.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(last), last.encode()))
        await writer.drain()
    finally:
        writer.close()


async def post(path, body):
    r, w = await asyncio.open_connection("127.0.0.1", DAEMON)
    data = json.dumps(body).encode()
    # The connection is closed after the reply, so that a stream is read to the end of the connection.
    w.write(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
            b"Content-Length: %d\r\n\r\n" % (path.encode(), len(data)) + data)
    return r, w


async def new_chat():
    r, w = await post("/workspaces/bench/chats", {"model": "llama3"})
    head = await r.readuntil(b"\r\n\r\n")
    length = int([l for l in head.decode().split("\r\n") if l.lower().startswith("content-length")][0].split(":")[1])
    chat = json.loads(await r.readexactly(length))
    w.close()
    return chat["id"]


async def stream(chat_id, latencies, counts):
    r, w = await post("/workspaces/bench/chats/%s/stream" % chat_id, {"content": "hi"})
    while True:
        line = await r.readline()
        if not line:
            break
        now = time.time_ns()
        text = line.decode(errors="replace")
        at = text.find("data: T")
        if at >= 0:
            sent = int(text[at + 7:text.index(";", at)])
            latencies.append((now - sent) / 1e6)
            counts[0] += 1
    w.close()


async def health(stop, samples):
    while not stop.is_set():
        start = time.perf_counter()
        r, w = await asyncio.open_connection("127.0.0.1", DAEMON)
        w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        await r.read()
        w.close()
        samples.append((time.perf_counter() - start) * 1000)
        await asyncio.sleep(0.01)


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


async def main():
    server = await asyncio.start_server(fake_ollama, "127.0.0.1", FAKE, backlog=4096)
    chats = [await new_chat() for _ in range(N)]
    latencies, counts, samples = [], [0], []
    stop = asyncio.Event()
    probe = asyncio.create_task(health(stop, samples))
    start = time.perf_counter()
    await asyncio.gather(*(stream(c, latencies, counts) for c in chats))
    elapsed = time.perf_counter() - start
    stop.set()
    await probe
    server.close()
    print(f"{N} {counts[0]} {counts[0] / elapsed:.0f} {pct(latencies, 0.5):.3f} {pct(latencies, 0.99):.3f} "
          f"{pct(samples, 0.99):.3f}")


asyncio.run(main())
