"""The constructor of IntegratedPipeline, a plain class: the work is the native
_integrated_pipeline_init, which builds the hub in its fixed order."""
from . import _core


def __init__(self, memory_name="agent_memory", use_async=False, agent_port=None, ssl_cert_file=None,
             ssl_key_file=None, ssl_context=None, client_ssl_context=None, secret_key=None,
             shared_auth_token=None, predict_manager=None, bind_host=None, security_level=None):
    _core._integrated_pipeline_init(self, memory_name, use_async, agent_port, ssl_cert_file, ssl_key_file,
                                    ssl_context, client_ssl_context, secret_key, shared_auth_token,
                                    predict_manager, bind_host, security_level)


__init__.__qualname__ = "IntegratedPipeline.__init__"
__init__.__module__ = "CorvantisIntegratedModule"
_core.IntegratedPipeline.__init__ = __init__
del __init__
