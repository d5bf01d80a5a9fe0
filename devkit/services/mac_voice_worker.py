"""Stand-in for the voice and task worker (service "worker", status file worker.json).

Run as ``mac_voice_worker.py --config voice-worker.json``: reads the voice settings, takes
the provider key from TALLOWBAY_DEEPSEEK_KEY or TALLOWBAY_OPENAI_KEY, reports its status
and leaves when drained. No provider or console is contacted; a task is simulated when
"devkit_task_seconds" asks for one.

With "--test-provider" it prints exactly one JSON object {"ok": bool, "error": text} on
standard output and exits 0. Without a reachable provider the check is local: ok when the
chosen provider's key is present and non-empty and its model name is set.
"""

import json
import os
import sys
import time

import app_lifecycle

SERVICE = "worker"

# Provider name -> (key variable, configuration key of the model, name shown to people).
PROVIDERS = {
    "deepseek": ("TALLOWBAY_DEEPSEEK_KEY", "deepseek_model", "DeepSeek"),
    "openai": ("TALLOWBAY_OPENAI_KEY", "chat_model", "OpenAI"),
}


def chosen_provider(config):
    """"chat_provider" when it is a string, else "openai"."""
    value = config.get("chat_provider")
    return value if isinstance(value, str) else "openai"


def provider_answer(config, environ):
    """The provider test's answer as a JSON-ready object; never contains the key."""
    provider = chosen_provider(config)
    if provider not in PROVIDERS:
        return {"ok": False, "error": f"不支持的服务商：{provider}"}
    variable, model_key, shown = PROVIDERS[provider]
    if not environ.get(variable, "").strip():
        return {"ok": False, "error": f"未找到 {shown} API 密钥"}
    if not app_lifecycle.text_value(config, model_key).strip():
        return {"ok": False, "error": f"未设置 {shown} 模型"}
    return {"ok": True, "error": ""}


def provider_test_output(config, environ):
    """The exact text printed by --test-provider.

    "devkit_test_result" overrides the answer: a string is printed as it stands (so a
    test can produce output that is not JSON), any other JSON value is printed as JSON.
    """
    if config is None:
        answer = {"ok": False, "error": "无法读取配置文件"}
    elif "devkit_test_result" in config:
        override = config["devkit_test_result"]
        return override if isinstance(override, str) else json.dumps(override) + "\n"
    else:
        answer = provider_answer(config, environ)
    return json.dumps(answer, ensure_ascii=True) + "\n"


def run_provider_test(config, log, environ):
    provider = chosen_provider(config or {})
    log.info("provider test: provider=%s", provider)
    output = provider_test_output(config, environ)
    # "devkit_test_delay" holds the answer back, as a slow or unreachable provider would.
    delay = app_lifecycle.steering_number(config or {}, "devkit_test_delay", 0.0, log)
    if delay > 0:
        log.info("provider test: answering in %g s", delay)
        time.sleep(delay)
    sys.stdout.write(output)
    sys.stdout.flush()
    return 0


def describe_settings(config, environ, log):
    provider = chosen_provider(config)
    variable = PROVIDERS.get(provider, ("",))[0]
    key = environ.get(variable, "") if variable else ""
    app_lifecycle.hide_secret(log, key)
    token = app_lifecycle.text_value(config, "worker_token")
    app_lifecycle.hide_secret(log, token)
    model_key = PROVIDERS.get(provider, (None, "chat_model"))[1]
    log.info("provider=%s model=%r voice=%r tts=%r mode=%r codex_binary=%r", provider,
             app_lifecycle.text_value(config, model_key),
             app_lifecycle.text_value(config, "deepseek_voice"),
             app_lifecycle.text_value(config, "tts_provider"), config.get("mode"),
             app_lifecycle.text_value(config, "codex_binary"))
    log.info("endpoint=%r worker_token=%s provider key=%s",
             app_lifecycle.text_value(config, "endpoint"), app_lifecycle.mask(token),
             app_lifecycle.mask(key) if variable in environ else "<not set>")


def serve(config, log, environ):
    life = app_lifecycle.Lifecycle(SERVICE, config, log, environ=environ)
    life.begin()
    describe_settings(config, environ, log)
    task_seconds = app_lifecycle.steering_number(config, "devkit_task_seconds", 0.0, log)
    if task_seconds > 0 and not life.should_leave():
        with life.task(f"simulated task of {task_seconds:g} s"):
            life.pause(task_seconds)
    life.idle_until_done()
    return life.finish()


def main(argv=None, environ=None):
    environ = os.environ if environ is None else environ
    args, log, config = app_lifecycle.prepare(SERVICE, argv, description=__doc__)
    if args.test_provider:
        return run_provider_test(config, log, environ)
    if config is None:
        return 1
    return serve(config, log, environ)


if __name__ == "__main__":
    sys.exit(main())
