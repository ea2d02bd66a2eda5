# Prints the host's distribution code name as Python's platform module reads os-release.
import platform

print(platform.freedesktop_os_release().get("VERSION_CODENAME", ""))
