#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target (tests/fuzz/corpus/<target>/), small inputs shaped as
the real peers and files give them. Run again after changing it; the files are committed."""
import io, json, os, plistlib, shutil, stat, sys, zipfile, base64, datetime

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "corpus")


def put(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- usbmuxd replies (the body of one message) ----
device = lambda n, serial, kind="USB": {
    "DeviceID": n, "MessageType": "Attached",
    "Properties": {"ConnectionSpeed": 480000000, "ConnectionType": kind, "DeviceID": n,
                   "LocationID": 336592896, "ProductID": 4776, "SerialNumber": serial,
                   "USBSerialNumber": serial.replace("-", "")}}
replies = {
    "list-two": {"DeviceList": [device(3, "00008030-001A2B3C4D5E6F70"), device(5, "00008101-000A1B2C3D4E5F60"),
                                device(7, "00008101-000A1B2C3D4E5F60", "Network")]},
    "list-empty": {"DeviceList": []},
    "result-ok": {"MessageType": "Result", "Number": 0},
    "result-refused": {"MessageType": "Result", "Number": 3},
    "result-big": {"MessageType": "Result", "Number": 18446744073709551615},
    "attached": device(9, "00008030-001A2B3C4D5E6F70"),
    "odd-values": {"DeviceList": [{"DeviceID": -1, "Properties": {"SerialNumber": "a", "Flag": True,
                                                                    "Blob": b"\x00\x01", "Real": 1.5}}]},
}
for name, value in replies.items():
    put("usbmux", name + ".xml", plistlib.dumps(value, fmt=plistlib.FMT_XML))
    put("usbmux", name + ".bin", plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))

# ---- property lists read, written back in both forms and read again: the replies, and values of every
# kind at the top, shared, nested ----
nested = {}
for _ in range(20):
    nested = [nested]
values = {
    "kinds": [True, False, 1.5, b"\x00\x01", datetime.datetime(2024, 1, 1), -1, 2**64 - 1, -2**63,
              "\u00e9\U0001F600", "a&b<c>", "", {"": []}],
    "shared": {"a": ["same"] * 5, "b": ["same", {"k": "same"}], "n": [7, 7]},
    "nested": nested,
    "string": "00008030-001A2B3C4D5E6F70",
}
for name, value in {**replies, **values}.items():
    put("plist_roundtrip", name + ".xml", plistlib.dumps(value, fmt=plistlib.FMT_XML))
    put("plist_roundtrip", name + ".bin", plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
put("plist_roundtrip", "uid.bin", plistlib.dumps([plistlib.UID(5)], fmt=plistlib.FMT_BINARY))

# ---- OBS messages: Hello, Identified, then the answers to GetVersion and to placing phone 1 ----
def response(n, kind, data=None, ok=True, code=100, comment=None):
    status = {"result": ok, "code": code}
    if comment:
        status["comment"] = comment
    d = {"requestType": kind, "requestId": str(n), "requestStatus": status}
    if data is not None:
        d["responseData"] = data
    return {"op": 7, "d": d}

hello = {"op": 0, "d": {"obsWebSocketVersion": "5.4.2", "rpcVersion": 1,
                        "authentication": {"challenge": "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=",
                                           "salt": "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI="}}}
identified = {"op": 2, "d": {"negotiatedRpcVersion": 1}}
version = response(1, "GetVersion", {"obsVersion": "30.0.2", "obsWebSocketVersion": "5.4.2", "rpcVersion": 1})
video = response(2, "GetVideoSettings", {"baseWidth": 1920, "baseHeight": 1080, "outputWidth": 1280,
                                         "outputHeight": 720, "fpsNumerator": 30, "fpsDenominator": 1})
event = {"op": 5, "d": {"eventType": "SceneCreated", "eventIntent": 4, "eventData": {"sceneName": "x"}}}
sessions = {
    "add-new": [hello, identified, version, video,
                response(3, "GetSceneList", {"currentProgramSceneName": "Scene", "scenes": [
                    {"sceneIndex": 0, "sceneName": "Scene"}]}),
                response(4, "CreateScene", {"sceneUuid": "1"}), event,
                response(5, "GetInputList", {"inputs": [{"inputKind": "pulse_output_capture", "inputName": "Desktop Audio"}]}),
                response(6, "CreateInput", {"inputUuid": "2", "sceneItemId": 1})],
    "update": [hello, identified, version, video,
               response(3, "GetSceneList", {"scenes": [{"sceneName": "Velmora Phone 1"}]}),
               response(4, "GetInputList", {"inputs": [{"inputName": "Velmora Camera 1"}]}),
               response(5, "GetInputSettings", {"inputKind": "browser_source", "inputSettings": {
                   "url": "http://127.0.0.1:8565/", "width": 1920.0, "height": 1080, "reroute_audio": True}}),
               response(6, "SetInputSettings"),
               response(7, "GetSceneItemId", ok=False, code=600, comment="No scene items were found"),
               response(8, "CreateSceneItem", {"sceneItemId": 4})],
    "no-auth": [{"op": 0, "d": {"obsStudioVersion": "29.1.3", "rpcVersion": 1}}, identified,
                response(1, "GetVersion", ok=False, code=204, comment="nope"),
                response(2, "GetVideoSettings", ok=False, code=702)],
    "closed": [hello],
}
for name, messages in sessions.items():
    put("obs_message", name, b"\0".join(json.dumps(m).encode() for m in messages))

# ---- OBS's WebSocket settings file ----
put("obs_config", "enabled.json", json.dumps({"alerts_enabled": False, "auth_required": True, "first_load": False,
                                               "server_enabled": True, "server_password": "hbWJ3b8z0ePdYq5X",
                                               "server_port": 4455}, indent=4))
put("obs_config", "off.json", json.dumps({"server_enabled": False, "server_port": 4456}))
put("obs_config", "empty-password.json", '\ufeff{"server_password": "", "server_port": "4455", "auth_required": false}')
put("obs_config", "not-object.json", "[1, 2, {\"server_enabled\": true}]")
put("obs_config", "broken.json", '{"server_enabled": tru')

# ---- velmora-desktop.json ----
put("settings", "off.json", '{"obs_auto": false}\n')
put("settings", "on.json", '{\n  "obs_auto": true,\n  "other": [1, 2.5, null, "x"]\n}\n')
put("settings", "odd.json", '{"obs_auto": "false", "nested": {"a": {"b": []}}}')

# ---- phones.txt ----
put("phones", "two.txt", "R58M123ABCD 0\n00008030-001A2B3C4D5E6F70 1\n")
put("phones", "messy.txt", "R58M123ABCD 0\r\nbad line\nx 9\nemulator-5554 +02\n\nR58M123ABCD 3\ny 7")

# ---- adb output: devices, NUL, forward --list, NUL, dumpsys battery ----
battery = ("Current Battery Service state:\n  AC powered: false\n  USB powered: true\n  Wireless powered: false\n"
           "  Max charging current: 500000\n  status: 2\n  health: 2\n  present: true\n  level: 87\n"
           "  scale: 100\n  voltage: 4213\n  temperature: 281\n  technology: Li-ion\n")
put("adb_output", "linked", "List of devices attached\nR58M123ABCD\tdevice\nemulator-5554\tunauthorized\n"
    "0123456789ABCDEF\tno permissions (user in plugdev group; are your udev rules wrong?)\n\n\0"
    "R58M123ABCD tcp:8555 tcp:8555\nR58M123ABCD tcp:8554 tcp:8554\nemulator-5554 tcp:8625 tcp:8555\n\0" + battery)
put("adb_output", "daemon", "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
    "List of devices attached\r\nZY22\toffline\r\nabc\t\r\n\0\0  level: +100\n")

# ---- semantic versions: two, split at NUL ----
for i, (a, b) in enumerate([("0.1.1", "0.2.0"), ("v1.2.3-rc.1+build.5", "1.2.3"),
                            ("1.0.0-alpha.beta", "1.0.0-alpha.1"), ("18446744073709551615.0.0", "1.0.0+x.y.z")]):
    put("semver", f"pair-{i}", f"{a}\0{b}")

# ---- update manifests ----
manifest = {"version": "0.2.0", "notes": "Fixes.", "pub_date": "2024-05-01T12:00:00Z",
            "platforms": {"linux-x86_64": {"url": "https://updates.velmora.example/velmora-0.2.0.AppImage",
                                           "signature": "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQ=="},
                          "linux-x86_64-appimage": {"url": "https://updates.velmora.example/a", "signature": "c2ln"}}}
put("manifest", "platforms.json", json.dumps(manifest, indent=2))
put("manifest", "flat.json", json.dumps({"version": "v1.0.0-beta.2", "url": "https://x.example/b", "signature": "s"}))
put("manifest", "old.json", json.dumps({"version": "0.0.9", "platforms": {}}))

# ---- minisign: configured key, NUL, signature, NUL, bundle ----
ms = os.path.join(here, "minisign")
pub = open(os.path.join(ms, "test.pub"), "rb").read()
bundle = open(os.path.join(ms, "bundle"), "rb").read()
for kind in ("ED", "Ed"):
    sig = open(os.path.join(ms, f"bundle.{kind}.minisig"), "rb").read()
    put("minisign", f"{kind}-text", base64.b64encode(pub) + b"\0" + sig + b"\0" + bundle)
    put("minisign", f"{kind}-base64", base64.b64encode(pub) + b"\0" + base64.b64encode(sig) + b"\0" + bundle)

# ---- the old helper's pid file ----
put("legacy", "pid", "4242\n")
put("legacy", "padded", " +1\r\n")
put("legacy", "big", "4294967296")

# ---- platform-tools archives ----
def archive(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, mode, method in entries:
            info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()

D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
put("zip", "platform-tools.zip", archive([
    ("platform-tools/", b"", 0o40755, S), ("platform-tools/adb", b"\x7fELF adb " * 8, 0o100755, D),
    ("platform-tools/lib64/libc++.so", b"lib", 0o100644, D), ("platform-tools/NOTICE.txt", b"notice", None, S)]))
put("zip", "odd-entries.zip", archive([
    ("platform-tools/adb", b"first", 0o104755, S), ("platform-tools/adb", b"second", 0o100755, D),
    ("../outside", b"x", None, S), ("/abs", b"x", None, S), ("platform-tools/link", b"adb", 0o120777, S),
    ("platform-tools\\back\\", b"", None, S), ("./platform-tools/./x/../y", b"y" * 300, 0o102777, D)]))
put("zip", "no-adb.zip", archive([("readme", b"hello", None, D)]))
