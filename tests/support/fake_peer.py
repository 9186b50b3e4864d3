#!/usr/bin/env python3
"""A scripted build machine for tests: it answers quorl's requests as a scenario says,
including answers a real machine never gives (corrupt frames, wrong keys, refusals).

Usage: fake_peer.py SCENARIO.json RECORD.jsonl [PORTS]
Prints the PORTS (default 1) ports it listens on (127.0.0.1, chosen by the system), separated by
spaces, as the first line of standard output, then serves until killed. The scenario is read again for every connection, so one peer
serves a whole table of cases; the answer counters start again whenever its text changed. Every request is appended to RECORD as one JSON line:
{"connection": n, "sequence": s, "op": opcode or "greeting", "payload": hex, "port": p}.

The frame code here is written from the wire description, independently of quorl's.

Scenario keys (all optional):
  "close_at_once": true           accept, then close every connection without a word
  "greeting": [answer, ...]       answers to successive greetings: "accept", "recalculate",
                                  "reject", "reject:REASON", or {"hex": ...}; the last repeats
  "answers": {"OP": [answer, ...]}  answers to successive requests of opcode OP (decimal); the
                                  last repeats. An answer is {"hex": payload} plus optional
                                  "key_delta", "sequence_delta", "length_delta" (header fields
                                  off by that much), "extra_hex" (bytes sent after the frame in
                                  the same write), "keepalive_before" (a keep-alive with the
                                  request's sequence glued in front, same write),
                                  "keepalive_alone" (a keep-alive sent on its own first, with
                                  "keepalive_sequence_delta"), "close": true (hang up instead),
                                  "delay": seconds before answering
  "hangup_ops": [OP, ...]         hang up on these opcodes (default: every opcode without a
                                  default answer)
"""
import json
import socket
import struct
import sys
import threading
import time

GREETING = b"Quorlinvane Direct 1.0"

DEFAULTS = {
    17: b"UTF-8\0a\0b\0c\0d\0",       # encoding
    18: b"/\0",                        # separators
    21: bytes([0, 0, 1]),              # capabilities
    19: struct.pack("<HHHI", 1, 2, 3, 4),  # version
    22: struct.pack("<II", 0, 0),      # tunnel opened, no address
    0: struct.pack("<I", 0),           # start job
    1: struct.pack("<I", 0),
    2: struct.pack("<I", 0),
    3: struct.pack("<I", 0),
    8: struct.pack("<I", 0),           # development environment
    5: struct.pack("<I", 0),           # end job
    6: struct.pack("<I", 0),           # close
    26: bytes([12]),                   # poll: nothing happened
}

lock = threading.Lock()
counters = {}
connection_count = 0


def next_answer(table, key):
    with lock:
        answers = table.get(key)
        if not answers:
            return None
        index = counters.get(key, 0)
        counters[key] = index + 1
        return answers[min(index, len(answers) - 1)]


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frame(key, sequence, payload, length_delta=0):
    return struct.pack("<IHH", key & 0xFFFFFFFF, sequence & 0xFFFF,
                       (len(payload) + 8 + length_delta) & 0xFFFF) + payload


def record(path, entry):
    with lock:
        with open(path, "a") as out:
            out.write(json.dumps(entry) + "\n")


def greeting_answer(answer):
    if isinstance(answer, dict):
        return {"hex": answer["hex"]}
    if answer == "accept":
        return {"hex": b"accept".hex()}
    if answer == "recalculate":
        return {"hex": b"recalculate".hex()}
    if answer == "reject":
        return {"hex": b"reject\n".hex()}
    if answer.startswith("reject:"):
        return {"hex": (b"reject\n" + answer[7:].encode()).hex()}
    return {"hex": answer.encode().hex()}


def send_answer(sock, key, sequence, answer):
    if answer.get("delay"):
        time.sleep(answer["delay"])
    if answer.get("close"):
        return False
    payload = bytes.fromhex(answer.get("hex", ""))
    out = b""
    if answer.get("keepalive_alone"):
        alone = frame(key, sequence + answer.get("keepalive_sequence_delta", 0), b"")
        sock.sendall(alone)
        if answer.get("keepalive_sequence_delta", 0) == 0:
            echo = read_exact(sock, 8)
            if echo != alone:
                return False
    if answer.get("keepalive_before"):
        out += frame(key, sequence, b"")
    out += frame(key + answer.get("key_delta", 0), sequence + answer.get("sequence_delta", 0),
                 payload, answer.get("length_delta", 0))
    out += bytes.fromhex(answer.get("extra_hex", ""))
    sock.sendall(out)
    return True


def serve(sock, scenario, record_path, number, port):
    try:
        while True:
            header = read_exact(sock, 8)
            if header is None:
                return
            key, sequence, length = struct.unpack("<IHH", header)
            payload = read_exact(sock, length - 8) if length > 8 else b""
            if payload is None:
                return
            if sequence == 0 and payload == GREETING:
                record(record_path, {"connection": number, "sequence": 0, "op": "greeting",
                                     "payload": payload.hex(), "port": port})
                answer = next_answer({"g": scenario.get("greeting", ["accept"])}, "g")
                if not send_answer(sock, key, 0, greeting_answer(answer)):
                    return
                continue
            op = payload[0] if payload else -1
            record(record_path, {"connection": number, "sequence": sequence, "op": op,
                                 "payload": payload.hex(), "port": port})
            answer = next_answer(scenario.get("answers", {}), str(op))
            if answer is None:
                hangups = scenario.get("hangup_ops")
                if op not in DEFAULTS or (hangups is not None and op in hangups):
                    return
                answer = {"hex": DEFAULTS[op].hex()}
            if not send_answer(sock, key, sequence, answer):
                return
            if op == 6:
                return
    except OSError:
        return
    finally:
        try:
            sock.close()
        except OSError:
            pass


def hang_up(sock):
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(30)
        while sock.recv(65536):
            pass
    except OSError:
        pass
    finally:
        sock.close()


last_scenario = [None]


def load_scenario(path):
    with open(path) as source:
        text = source.read()
    with lock:
        if text != last_scenario[0]:
            counters.clear()
            last_scenario[0] = text
    return json.loads(text)


def accept_loop(listener, record_path):
    global connection_count
    port = listener.getsockname()[1]
    while True:
        sock, _ = listener.accept()
        scenario = load_scenario(sys.argv[1])
        if scenario.get("close_at_once"):
            # Only the end of the stream: a close with the greeting unread would reset the
            # connection instead, depending on whether the greeting came first.
            threading.Thread(target=hang_up, args=(sock,), daemon=True).start()
            continue
        with lock:
            connection_count += 1
            number = connection_count
        threading.Thread(target=serve, args=(sock, scenario, record_path, number, port),
                         daemon=True).start()


def main():
    record_path = sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    listeners = []
    for _ in range(count):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listeners.append(listener)
    print(" ".join(str(l.getsockname()[1]) for l in listeners), flush=True)
    for listener in listeners[1:]:
        threading.Thread(target=accept_loop, args=(listener, record_path), daemon=True).start()
    accept_loop(listeners[0], record_path)


if __name__ == "__main__":
    main()
