#!/usr/bin/env python3
"""A client of the link server written apart from the library: a pyzmq DEALER
that sends packets in wire form (address, length, data), one per frame, and
reads the answers. Usage: link_server_peer.py PORT"""
import sys

import zmq


def main():
    port = int(sys.argv[1])
    context = zmq.Context()
    dealer = context.socket(zmq.DEALER)
    dealer.setsockopt(zmq.LINGER, 0)
    dealer.connect("tcp://127.0.0.1:%d" % port)
    poller = zmq.Poller()
    poller.register(dealer, zmq.POLLIN)

    # A route release the server must keep from the module, then an echo.
    dealer.send(bytes([0xAF, 0x01, 0x00]))
    dealer.send(bytes([0x02, 0x02, 0x17, 0x5A]))
    if not poller.poll(5000):
        print("no answer")
        return 1
    print("answer " + " ".join("%02x" % b for b in dealer.recv()))
    if poller.poll(300):
        print("unexpected frame " + dealer.recv().hex())
        return 1
    print("no answer to the route request")
    dealer.close()
    context.term()
    return 0


if __name__ == "__main__":
    sys.exit(main())
