"""The native address module against the interpreter's own `ipaddress`: parsing,
canonical text, networks with host bits, containment across versions and the classes."""
import ipaddress

import pytest

from CorvantisIntegratedModule import _core

ADDRESSES = [
    "10.1.2.3", "0.0.0.0", "255.255.255.255", "127.0.0.1", "169.254.10.1", "172.16.5.4", "172.32.0.1",
    "192.168.1.1", "8.8.8.8", "100.64.0.1", "010.1.2.3", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.04",
    "1..2.3", " 1.2.3.4", "1.2.3.4 ", "", "unknown", "localhost", "١.٢.٣.٤",
    "::1", "0:0:0:0:0:0:0:1", "::", "fe80::1", "FE80::1%eth0", "fe80::1%", "fe80::1%a%b", "2001:db8::1",
    "2001:DB8:0:0:1:0:0:1", "2001:0db8:0000:0000:0000:0000:0000:0001", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9",
    "1::2::3", ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7::", "::1:2:3:4:5:6:7", "1:2:3:4:5:6::7:8",
    "::ffff:127.0.0.1", "::ffff:1.2.3.4", "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4",
    "::ffff:1.2.3.04", "12345::1", "g::1", "fc00::5", "fd12:3456::1", "2606:4700::1111", ":::", "1:0:0:2:0:0:0:3",
    "0:0:1:0:0:1:0:0", "::ffff:10.0.0.1", "::ffff:169.254.1.1", "192.0.0.1", "2001:1::1", "64:ff9b::1",
]


def python_view(text):
    try:
        a = ipaddress.ip_address(text)
    except ValueError:
        return None
    return (a.version, str(a), a.is_loopback, a.is_link_local, a.is_private)


@pytest.mark.parametrize("text", ADDRESSES)
def test_addresses_read_as_the_interpreter_reads_them(text):
    assert _core._net_address(text) == python_view(text)


NETWORKS = [
    "10.0.0.0/8", "10.1.2.3/8", "10.1.2.3/32", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/-1",
    "10.0.0.0/255.0.0.0", "10.0.0.0/0.255.255.255", "10.0.0.0/255.0.255.0", "0.0.0.0/0", "1.2.3.4/8/9",
    "192.168.1.0/24", "::1/128", "2001:db8::/32", "2001:db8::1/32", "fe80::/10", "::/0", "2001:db8::/129",
    "2001:db8::/ffff::", "not/8", "10.0.0.1", "::1",
]


def python_network(text, strict):
    try:
        n = ipaddress.ip_network(text, strict=strict)
    except ValueError:
        return None
    return (n.version, str(n.network_address), n.prefixlen)


@pytest.mark.parametrize("strict", [False, True])
@pytest.mark.parametrize("text", NETWORKS)
def test_networks_read_as_the_interpreter_reads_them(text, strict):
    assert _core._net_network(text, strict) == python_network(text, strict)


@pytest.mark.parametrize(
    "network, address",
    [
        ("10.0.0.0/8", "10.200.0.1"), ("10.0.0.0/8", "11.0.0.1"), ("10.1.2.3/8", "10.200.0.1"),
        ("0.0.0.0/0", "::1"), ("::/0", "1.2.3.4"), ("::/0", "::ffff:1.2.3.4"), ("::ffff:0:0/96", "1.2.3.4"),
        ("fe80::/10", "fe80::1%eth0"), ("192.168.1.0/24", "192.168.1.255"), ("192.168.1.0/24", "192.168.2.0"),
        ("2001:db8::/32", "2001:db8:ffff::1"), ("2001:db8::/32", "2001:db9::1"),
    ],
)
def test_containment_never_mixes_versions(network, address):
    net = ipaddress.ip_network(network, strict=False)
    addr = ipaddress.ip_address(address)
    assert _core._net_contains(network, address) is (addr.version == net.version and addr in net)
