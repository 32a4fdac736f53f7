"""A client of a three-member cluster follows the leader: writes sent to a follower land on the
leader, and after the leader is killed they go on through the new one."""

import socket
import time

import kavrel
from conftest import Server


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_client_follows_the_leader_across_its_death(tmp_path_factory):
    ports = [free_port() for _ in range(3)]
    members = ",".join(f"{i + 1}=127.0.0.1:{p}" for i, p in enumerate(ports))
    servers = []
    try:
        for i in range(3):
            base = tmp_path_factory.mktemp(f"member{i + 1}")
            s = Server(str(base / "db"), ["--cluster-node", str(i + 1), "--raft-listen",
                                          f"127.0.0.1:{ports[i]}", "--cluster-members", members])
            s.start()
            servers.append(s)
        sockets = [s.socket for s in servers]
        c = kavrel.connect(socket=sockets[0], members=sockets)
        for n in range(20):
            c.put(f"k{n}", f"v{n}")
        leader = next(s for s in servers if s.socket == c._where)
        leader.proc.kill()
        leader.proc.wait()
        c.put("after", "x")  # through the new leader
        assert c._where != leader.socket
        for s in servers:
            if s is leader:
                continue
            with kavrel.connect(socket=s.socket) as r:
                deadline = time.monotonic() + 10
                while r.get("after") != b"x" and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert [r.get(f"k{n}") for n in range(20)] == [f"v{n}".encode() for n in range(20)]
                assert r.get("after") == b"x"
        # A follower reads a commit of the leader once it awaits its timestamp.
        reader = next(s for s in servers if s is not leader and s.socket != c._where)
        with kavrel.connect(socket=reader.socket) as r:
            for n in range(5):
                tx = c.begin()
                tx.put(f"t{n}", f"w{n}")
                r.await_commit(tx.commit())
                assert r.get(f"t{n}") == f"w{n}".encode()
        # Without members the refusal is the answer.
        follower = next(s for s in servers if s is not leader and s.socket != c._where)
        with kavrel.connect(socket=follower.socket) as f:
            try:
                f.put("no", "x")
                assert False, "a follower took a write"
            except kavrel.ServerError as e:
                assert e.error_class is kavrel.errors.ErrorClass.NOT_LEADER
                assert kavrel.errors.leader_address(e.text) == c._where
    finally:
        for s in servers:
            s.stop()
