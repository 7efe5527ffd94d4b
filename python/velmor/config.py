"""Configuration: the native ``ConfigManager`` with its sources, and the directory and file
helpers of the runtime, re-exported for the package's users."""

from ._vorn import (
    ConfigManager,
    ConfigSource,
    ConfigValue,
    get_cache_dir,
    get_config_dir,
    get_config_path,
    get_data_dir,
    get_state_dir,
    optimization_completions,
    set_config_value,
    valid_config_keys,
    valid_format_keys,
)

__all__ = [
    "ConfigManager",
    "ConfigSource",
    "ConfigValue",
    "get_cache_dir",
    "get_config_dir",
    "get_config_path",
    "get_data_dir",
    "get_state_dir",
    "optimization_completions",
    "set_config_value",
    "valid_config_keys",
    "valid_format_keys",
]
