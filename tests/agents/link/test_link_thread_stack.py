"""The link's threads (accepting, and one per connection) run a peer's whole request, a prediction
road included, on a stack they ask for: it is theirs whatever the C library keeps at its top."""
import ctypes
import threading

import pytest

libc = ctypes.CDLL(None)
libc.pthread_self.restype = ctypes.c_ulong
min_stack = getattr(libc, "__pthread_get_minstack", None)
if min_stack is not None:
    min_stack.restype = ctypes.c_size_t


def own_stack():
    """Bytes of the calling thread's stack left to its frames: the stack less what the C library
    takes from it (static TLS, guard page, its own minimum)."""
    attr = ctypes.create_string_buffer(256)
    assert libc.pthread_getattr_np(ctypes.c_ulong(libc.pthread_self()), attr) == 0
    base, size = ctypes.c_void_p(), ctypes.c_size_t()
    libc.pthread_attr_getstack(attr, ctypes.byref(base), ctypes.byref(size))
    taken = min_stack(attr)
    libc.pthread_attr_destroy(attr)
    return size.value - taken


@pytest.mark.skipif(min_stack is None, reason="the C library does not say what it takes from a stack")
def test_the_links_threads_have_half_a_megabyte_of_stack_of_their_own(make_link):
    link = make_link(secret_key="c" * 64, port=0, shared_auth_token="token")
    seen = []
    ran = threading.Event()

    def accept():   # stands in for the accept loop: the server starts it on one of its threads
        seen.append(own_stack())
        ran.set()

    link._accept_connections = accept
    before = threading.stack_size()
    link.start_server()
    try:
        assert ran.wait(30)
    finally:
        link.stop_server()
    assert seen[0] >= 512 * 1024, seen
    # the size asked for is the process's setting only while the thread starts
    assert threading.stack_size() == before
