"""Makes a torrent with the libtorrent bindings (Python 3) and prints the
info hashes libtorrent computes for it, as JSON on one line:

    python3 lt_make_torrent.py v1|v2|hybrid CONTENT OUTPUT

{"v1": hex or null, "v2": hex or null}; "v2" is the full SHA-256.
"""

import json
import os
import sys

import libtorrent as lt


def main():
    kind, content, output = sys.argv[1:4]
    flags = {'v1': lt.create_torrent.v1_only,
             'v2': lt.create_torrent.v2_only,
             'hybrid': 0}[kind]
    content = os.path.abspath(content)
    storage = lt.file_storage()
    lt.add_files(storage, content)
    creator = lt.create_torrent(storage, 0, flags=flags)
    creator.set_creator('quendrill tests')
    lt.set_piece_hashes(creator, os.path.dirname(content))
    with open(output, 'wb') as f:
        f.write(lt.bencode(creator.generate()))
    hashes = lt.torrent_info(output).info_hashes()
    print(json.dumps({'v1': str(hashes.v1) if hashes.has_v1() else None,
                      'v2': str(hashes.v2) if hashes.has_v2() else None}))


if __name__ == '__main__':
    main()
