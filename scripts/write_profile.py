#!/usr/bin/python3
"""Writes a throw-away settings profile that lists cameras of the local test RTSP server.

The application reads its saved state from $XDG_CONFIG_HOME/com.lumora.daze.conf (QSettings,
INI format): the key "com.lumora.norbeltide.state" holds the state's JSON document as a byte
array. This writes that document with one camera per mount, each in its own slot of the
smallest built-in layout that holds them all.

  write_profile.py CONFIG_DIR HOST PORT MOUNT [MOUNT ...]

The cameras have no password: they are meant for the server's unauthenticated listener.
DAZE_PROFILE_FAVOURITES, when set, lists favourite built-in layouts by tile count ("4,1,9").
DAZE_PROFILE_NVR="HOST:PORT:USER:COUNT" adds COUNT channels (0 ..) of a Foscam NVR (the tests'
recorder simulator) after the mounts; their password goes into the keyring apart:

  write_profile.py --nvr-passwords PASSWORD   prints the keyring's JSON map for those channels

DAZE_PROFILE_PTZ="HOST:PORT:USER" adds a Foscam PTZ camera (the tests' camera simulator) whose
RTSP port (or, where it serves no video, API port) is PORT; --ptz-passwords PASSWORD prints its
keyring entry.
"""

import json
import os
import sys
import uuid

LAYOUTS = (1, 2, 4, 6, 8, 9, 16)


def state(host, port, mounts):
    cameras = []
    slots = {}
    for index, mount in enumerate(mounts):
        # Stable identifiers: the same profile written twice describes the same cameras.
        camera_id = str(uuid.uuid5(uuid.NAMESPACE_URL, f"rtsp://{host}:{port}/{mount}")).upper()
        cameras.append({
            "id": camera_id,
            "name": f"Test {mount}",
            "host": host,
            "port": port,
            "username": "",
            "transport": {"directRTSP": {"mainPath": mount, "subPath": mount}},
        })
        slots[str(index)] = camera_id
    for channel in nvr_cameras():
        slots[str(len(cameras))] = channel["id"]
        cameras.append(channel)
    for ptz in ptz_cameras():
        slots[str(len(cameras))] = ptz["id"]
        cameras.append(ptz)
    lumora = lumora_camera()
    if lumora:
        slots[str(len(cameras))] = lumora["id"]
        cameras.append(lumora)
    tiles = next((n for n in LAYOUTS if n >= len(cameras)), LAYOUTS[-1])
    layout = {"kind": "standard", "value": tiles}
    return {
        "cameras": cameras,
        "layout": layout,
        "layoutAssignments": [{"layout": layout, "slots": slots, "excludedCameras": []}],
        "favoriteLayouts": favourites(),
        "customLayouts": [],
    }


def lumora_camera():
    """DAZE_PROFILE_LUMORA="HOST,HTTPS_PORT,FINGERPRINT,SERVER_CAMERA": one camera of a Lumora
    NVR server (its device token goes to the keyring: scripts/with-demo-passwords.sh), whose
    RTSPS port is DAZE_PROFILE_LUMORA_RTSPS (default 8322)."""
    spec = os.environ.get("DAZE_PROFILE_LUMORA", "")
    if not spec:
        return None
    host, https_port, fingerprint, server_camera = spec.split(",")
    return {
        "id": str(uuid.uuid5(uuid.NAMESPACE_URL, f"lumora://{host}:{https_port}/{server_camera}")).upper(),
        "name": "Lumora front door",
        "host": host,
        "port": int(os.environ.get("DAZE_PROFILE_LUMORA_RTSPS") or 8322),
        "username": "admin",  # the account it was imported with; its recordings sign in as it
        "transport": {"lumoraNVR": {"_0": {"cameraID": server_camera, "httpsPort": int(https_port),
                                           "fingerprint": fingerprint, "hasSubStream": False}}},
        "useTLS": True,
    }


def nvr_cameras():
    spec = os.environ.get("DAZE_PROFILE_NVR", "")
    if not spec:
        return []
    host, port, user, count = spec.split(":")
    cameras = []
    for index in range(int(count)):
        camera_id = str(uuid.uuid5(uuid.NAMESPACE_URL, f"foscam-nvr://{host}:{port}/{index}")).upper()
        cameras.append({
            "id": camera_id,
            "name": f"NVR ch {index}",
            "host": host,
            "port": int(port),
            "username": user,
            "transport": {"nvr": {"cameraIndex": index}},
        })
    return cameras


def ptz_cameras():
    spec = os.environ.get("DAZE_PROFILE_PTZ", "")
    if not spec:
        return []
    host, port, user = spec.split(":")
    # The camera's port is the one its video comes from; the vendor probe asks it first for the
    # API, then Foscam's port 88.
    return [{
        "id": str(uuid.uuid5(uuid.NAMESPACE_URL, f"foscam-ptz://{host}:{port}")).upper(),
        "name": "PTZ camera",
        "host": host,
        "port": int(port),
        "username": user,
        "transport": {"directRTSP": {"mainPath": "videoMain", "subPath": "videoSub"}},
    }]


def favourites():
    counts = [c for c in os.environ.get("DAZE_PROFILE_FAVOURITES", "").split(",") if c.strip()]
    return [{"kind": "standard", "value": int(c)} for c in counts if int(c) in LAYOUTS]


def ini_byte_array(document):
    # QSettings writes a byte array as "@ByteArray(...)" inside a quoted INI string, with
    # backslashes and quotes escaped; the document is kept to ASCII so nothing else needs it.
    escaped = document.replace("\\", "\\\\").replace('"', '\\"')
    return f'"@ByteArray({escaped})"'


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--nvr-passwords":
        print(json.dumps({c["id"]: sys.argv[2] for c in nvr_cameras()}))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--ptz-passwords":
        print(json.dumps({c["id"]: sys.argv[2] for c in ptz_cameras()}))
        return
    if len(sys.argv) < 5 and not (len(sys.argv) == 4 and (os.environ.get("DAZE_PROFILE_NVR")
                                                           or os.environ.get("DAZE_PROFILE_PTZ"))):
        sys.exit(__doc__)
    config_dir, host, port, mounts = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    document = json.dumps(state(host, port, mounts), separators=(",", ":"), ensure_ascii=True)
    os.makedirs(config_dir, exist_ok=True)
    path = os.path.join(config_dir, "com.lumora.daze.conf")
    with open(path, "w", encoding="ascii") as f:
        f.write("[General]\n")
        f.write(f"com.lumora.norbeltide.state={ini_byte_array(document)}\n")
    print(path)


if __name__ == "__main__":
    main()
