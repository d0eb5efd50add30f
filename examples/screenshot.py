#!/usr/bin/env python3
"""Takes a screenshot of a VNC server and saves it as a PNG (with Pillow) or prints a summary.
Without arguments it uses the library's loopback test server.

    screenshot.py [HOST PORT] [--output FILE.png]
"""

import argparse
import contextlib

import vncdrive


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", nargs="*", help="HOST PORT (default: the test server)")
    parser.add_argument("--output", help="where to write the PNG (needs Pillow)")
    args = parser.parse_args()
    with contextlib.ExitStack() as stack:
        if args.address:
            host, port = args.address[0], int(args.address[1])
        else:
            host, port = "127.0.0.1", stack.enter_context(vncdrive.TestServer()).port
        client = stack.enter_context(vncdrive.Client())
        client.connect(host, port)
        if client.wait_for_change(timeout=10) is None:
            print("no screen update within 10 s")
            return 1
        # A change is reported as soon as one rectangle is in; sync returns once a whole update
        # has been applied, so that the picture is complete.
        client.sync(timeout=10)
        shot = client.screenshot()
        print("screen %dx%d, pixel (5,3) = %02x%02x%02x" % (shot.width, shot.height,
                                                           *shot.pixel(5, 3)))
        if args.output:
            shot.to_image().save(args.output)
            print("wrote", args.output)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
