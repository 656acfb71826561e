#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Seeds are well-formed inputs in the forms the peers send (frames as a broker writes them,
stored-record batches in the broker's layout, route and body JSON, message ids, properties,
offsets files as persistAll writes them), so that fuzzing starts from the decoders' good paths.
Each target's first input byte picks its decoder; see the targets. Run it again after a change
of a wire format: python3 tests/fuzz/make-seeds.py
Files named regress-* are inputs that once crashed a target, kept so every run replays them;
this script leaves them alone.
"""
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(header, body=b""):
    """A frame without its leading total length: header length, JSON header, body."""
    text = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack(">I", len(text)) + text + body


def response(code, ext, opaque=1, body=b"", remark=None):
    header = {"code": code, "flag": 1, "language": "JAVA", "opaque": opaque,
              "serializeTypeCurrentRPC": "JSON", "version": 0, "extFields": ext}
    if remark is not None:
        header["remark"] = remark
    return frame(header, body)


def request(code, ext, opaque=1, body=b"", flag=0):
    header = {"code": code, "flag": flag, "language": "JAVA", "opaque": opaque,
              "serializeTypeCurrentRPC": "JSON", "version": 0, "extFields": ext}
    return frame(header, body)


def properties(props):
    return "".join("%s\x01%s\x02" % kv for kv in props).encode()


def record(topic, queue_id, offset, body, props=(), compressed=False):
    """One stored record in the broker's layout (total size first)."""
    sys_flag = 0
    if compressed:
        sys_flag |= 0x1
        body = zlib.compress(body)
    topic = topic.encode()
    props = properties(props)
    r = struct.pack(">I", 0xDAA320A7)                 # magic code
    r += struct.pack(">i", zlib.crc32(body) & 0x7FFFFFFF)  # body checksum
    r += struct.pack(">i", queue_id)
    r += struct.pack(">i", 0)                          # flag
    r += struct.pack(">q", offset)                     # queue offset
    r += struct.pack(">q", offset * 200)               # commit-log offset
    r += struct.pack(">i", sys_flag)
    r += struct.pack(">q", 1700000000000)              # born timestamp
    r += struct.pack(">I", 0x7F000001) + struct.pack(">i", 40123)  # born host
    r += struct.pack(">q", 1700000000123)              # store timestamp
    r += struct.pack(">I", 0x7F000001) + struct.pack(">i", 10911)  # store host
    r += struct.pack(">i", 0)                          # reconsume times
    r += struct.pack(">q", 0)                          # prepared transaction offset
    r += struct.pack(">i", len(body)) + body
    r += struct.pack(">B", len(topic)) + topic
    r += struct.pack(">h", len(props)) + props
    return struct.pack(">i", len(r) + 4) + r


def batch(topic="T", queue_id=0, first=0, count=3, compressed_at=None):
    out = b""
    for i in range(count):
        props = [("TAGS", "AB"[i % 2]), ("KEYS", "k%d" % i),
                 ("UNIQ_KEY", "7F00000100002A9F0000000000%06X" % i)]
        out += record(topic, queue_id, first + i, ("body %d " % i).encode() * 8, props,
                      compressed=(compressed_at == i))
    return out


def queue(topic, broker, qid):
    return {"brokerName": broker, "queueId": qid, "topic": topic}


ROUTE = {
    "orderTopicConf": "",
    "queueDatas": [
        {"brokerName": "broker-a", "perm": 6, "readQueueNums": 4, "writeQueueNums": 4, "topicSynFlag": 0},
        {"brokerName": "broker-b", "perm": 4, "readQueueNums": 2, "writeQueueNums": 2, "topicSynFlag": 0},
    ],
    "brokerDatas": [
        {"brokerName": "broker-a", "cluster": "c", "brokerAddrs": {"0": "127.0.0.1:10911", "1": "127.0.0.1:10921"}},
        {"brokerName": "broker-b", "cluster": "c", "brokerAddrs": {"0": "127.0.0.2:10911"}},
    ],
}

RESET_BODY = {"offsetTable": [dict(queue("T", "broker-a", 0), offset=5),
                              dict(queue("T", "broker-a", 1), offset=9),
                              dict(queue("T", "broker-a", 0), offset=7)]}

PULL_FOUND = {"nextBeginOffset": "3", "minOffset": "0", "maxOffset": "3", "suggestWhichBrokerId": "0"}


def decoders():
    """DecodersFuzzer: 0 frame (typed by every code, broker requests processed), 1 record batch,
    2 route, 3 lock batch body, 4 consumer list, reset body, properties and message id."""
    seeds = {
        "frame-send-ok": response(0, {"msgId": "7F00000100002A9F0000000000000001", "queueId": "2",
                                      "queueOffset": "41", "transactionId": ""}),
        "frame-send-flush-timeout": response(10, {"msgId": "7F00000100002A9F00000000000000FF", "queueId": "0",
                                                  "queueOffset": "0"}),
        "frame-send-refused": response(1, {}, remark="topic not exist"),
        "frame-pull-found": response(0, PULL_FOUND, body=batch()),
        "frame-offset": response(0, {"offset": "1234567890123"}),
        "frame-earliest": response(0, {"timestamp": "1700000000000"}),
        "frame-route": response(0, {}, body=json.dumps(ROUTE).encode()),
        "frame-member-change-oneway": request(40, {"consumerGroup": "G"}, flag=2),
        "frame-reset": request(220, {"topic": "T", "group": "G", "timestamp": "1700000000000", "isForce": "true"},
                               body=json.dumps(RESET_BODY).encode()),
        "frame-running-info": request(307, {"consumerGroup": "G", "clientId": "127.0.0.1@1", "jstackEnable": "false"}),
        "frame-code-39": request(39, {"consumerGroup": "G"}),
        "frame-signed": request(307, {"consumerGroup": "G", "clientId": "c", "jstackEnable": "0",
                                      "AccessKey": "ak", "Signature": "c2lnbmF0dXJl", "KelChannel": "ZEPHYN"}),
        "batch-three": batch(),
        "batch-compressed": batch(count=2, compressed_at=1),
        "batch-other-queue": batch(topic="%RETRY%G", queue_id=3, first=100, count=1),
        "route": json.dumps(ROUTE).encode(),
        "lock-batch": json.dumps({"lockOKMQSet": [queue("T", "broker-a", 0), queue("T", "broker-b", 1)]}).encode(),
        "consumer-list": json.dumps({"consumerIdList": ["127.0.0.1@1", "127.0.0.2@7"]}).encode(),
        "reset-body-repeated-queue": json.dumps(RESET_BODY).encode(),
        "properties": properties([("TAGS", "A"), ("KEYS", "k1 k2"), ("UNIQ_KEY", "7F00000100002A9F0000000000000001"),
                                  ("DELAY", "3")]),
        "message-id": b"7F00000100002A9F0000000000000A2C",
    }
    selector = {"frame": 0, "batch": 1, "route": 2, "lock": 3}
    out = {}
    for name, data in seeds.items():
        out[name] = bytes([selector.get(name.split("-")[0], 4)]) + data
    return out


def pull_response():
    """PullResponseFuzzer: bit 0 of the first byte picks a raw response frame (clear) or a batch
    built from the input (set); bits 1 and 2 pick the subscription."""
    return {
        "frame-found-tagged": bytes([0x2]) + response(0, PULL_FOUND, body=batch()),
        "frame-found-compressed": bytes([0x4]) + response(0, PULL_FOUND, body=batch(compressed_at=2)),
        "frame-found-foreign": bytes([0x0]) + response(0, PULL_FOUND, body=batch(topic="U")),
    }


def styled_key(topic, broker, qid):
    """A queue's key in the offsets file: its JSON in the styled writer's form."""
    return '{\n   "brokerName" : "%s",\n   "queueId" : %d,\n   "topic" : "%s"\n}\n' % (broker, qid, topic)


def offsets_file(entries):
    """The offsets file as persistAll writes it: a text archive of one string-to-offset map."""
    # Class info of the map, its size and item version, then class info of the first pair.
    text = "22 serialization::archive 18 0 0 %d 0" % len(entries)
    if entries:
        text += " 0 0"
    for key, offset in sorted(entries.items()):
        text += " %d %s %d" % (len(key.encode()), key, offset)
    return (text + "\n").encode()


OFFSETS_FILE = offsets_file({styled_key("T", "broker-a", 0): 17, styled_key("T", "broker-a", 1): 4})


def broker_requests():
    """BrokerRequestFuzzer: 0 frame through the request processor, 1 offsets file, 2 reset body."""
    frames = {
        "member-change": request(40, {"consumerGroup": "G"}, flag=2),
        "reset": request(220, {"topic": "T", "group": "G", "timestamp": "0", "isForce": "false"},
                         body=json.dumps(RESET_BODY).encode()),
        "reset-other-topic": request(220, {"topic": "U", "group": "G", "timestamp": "0", "isForce": "true"},
                                     body=json.dumps(RESET_BODY).encode()),
        "reset-empty-body": request(220, {"topic": "T", "group": "G", "timestamp": "0", "isForce": "false"}),
        "running-info": request(307, {"consumerGroup": "G", "clientId": "c", "jstackEnable": "true"}),
        "running-info-unknown-group": request(307, {"consumerGroup": "nobody", "clientId": "c",
                                                    "jstackEnable": "false"}, opaque=77),
        "code-39": request(39, {"consumerGroup": "G"}),
    }
    out = {"frame-" + k: b"\x00" + v for k, v in frames.items()}
    out["offsets-file"] = b"\x01" + OFFSETS_FILE
    out["offsets-file-empty-map"] = b"\x01" + offsets_file({})
    out["reset-body"] = b"\x02" + json.dumps(RESET_BODY).encode()
    return out


def write(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("DecodersFuzzer", decoders())
    write("PullResponseFuzzer", pull_response())
    write("BrokerRequestFuzzer", broker_requests())
