#!/usr/bin/env python3
"""stream_apply.py: applies a patch while it arrives, as a downloader would,
through the Python module over libquorvanta.

    curl -s https://example.org/app.patch.gz | stream_apply.py FILE NEW_FILE
    stream_apply.py FILE NEW_FILE < PATCH

The patch (plain or gzip-compressed) is read from standard input in pieces
and each piece is handed to the library as soon as it is read. NEW_FILE
(which may be FILE, updated in place) is written only once the patch has
ended and passed every check; on any failure it stays as it was.
"""

import sys

import quorvanta

PIECE = 64 * 1024


def main(argv):
    if len(argv) != 3:
        print("usage: %s FILE NEW_FILE < PATCH" % argv[0], file=sys.stderr)
        return 2
    shown = [0]

    def show(phase, done, total):
        if phase == quorvanta.PHASE_APPLY and done // (1 << 20) != shown[0] // (1 << 20):
            print("\rrebuilt: %d KiB" % (done // 1024), end="", file=sys.stderr)
            shown[0] = done

    try:
        with quorvanta.Applier(argv[1], argv[2], progress=show) as applier:
            while True:
                piece = sys.stdin.buffer.read1(PIECE)
                if not piece:
                    break
                applier.feed(piece)
    except quorvanta.QuorvantaError as error:
        if shown[0]:
            print(file=sys.stderr)
        print("stream_apply.py: %s (%s)" % (error.message, quorvanta.strerror(error.code)), file=sys.stderr)
        return 1
    if shown[0]:
        print(file=sys.stderr)
    print("%s rebuilt (libquorvanta %s)" % (argv[2], quorvanta.library_version()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
