"""A small Mainline DHT of real libtorrent nodes for tests.

Starts one libtorrent session per port of --ports with only the DHT switched on, each bound to
--ip on its port, and makes them known to each other. Prints "ready PORT PORT ..." once every node knows at
least one other, then runs until stdin closes (--wait stdin, the test closes the pipe) or until
it is terminated (--wait signal).
"""
import argparse
import sys
import time

import libtorrent as lt


def session(ip, port, others):
    settings = {
        "listen_interfaces": f"{ip}:{port}",
        "enable_dht": True,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        # Addresses given as bootstrap routers never enter libtorrent's routing table, so the
        # nodes learn of each other through add_dht_node instead.
        "dht_bootstrap_nodes": "",
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_enforce_node_id": False,
        "dht_ignore_dark_internet": False,
        "dht_prefer_verified_node_ids": False,
        "alert_mask": lt.alert.category_t.dht_notification,
    }
    ses = lt.session(settings)
    for p in others:
        ses.add_dht_node((ip, p))
    return ses


def routing_nodes(ses):
    """Number of nodes in the session's routing table."""
    ses.post_dht_stats()
    ses.wait_for_alert(1000)
    for a in ses.pop_alerts():
        if isinstance(a, lt.dht_stats_alert):
            return sum(b["num_nodes"] for b in a.routing_table)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", default="127.0.0.1")
    ap.add_argument("--ports", required=True, help="comma-separated UDP ports")
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--wait", choices=["stdin", "signal"], default="stdin")
    args = ap.parse_args()
    ports = [int(p) for p in args.ports.split(",")]
    sessions = [session(args.ip, p, [o for o in ports if o != p]) for p in ports]
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        if all(routing_nodes(s) >= 1 for s in sessions):
            break
        time.sleep(0.05)
    else:
        print("not-ready", flush=True)
        return 1
    print("ready " + " ".join(str(p) for p in ports), flush=True)
    # Keep the sessions alive until the test is done with them.
    if args.wait == "stdin":
        sys.stdin.read()
    else:
        while True:
            time.sleep(3600)
    return 0


if __name__ == "__main__":
    sys.exit(main())
