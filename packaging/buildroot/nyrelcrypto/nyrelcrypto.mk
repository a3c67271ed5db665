################################################################################
#
# nyrelcrypto
#
################################################################################

NYRELCRYPTO_VERSION = 0.2.0
NYRELCRYPTO_SOURCE = libnyrelcrypto-$(NYRELCRYPTO_VERSION).tar.gz
NYRELCRYPTO_SITE = https://example.invalid/libnyrelcrypto/releases
NYRELCRYPTO_LICENSE = Apache-2.0
NYRELCRYPTO_LICENSE_FILES = LICENSE
NYRELCRYPTO_INSTALL_STAGING = YES
NYRELCRYPTO_DEPENDENCIES = host-pkgconf openssl yajl nyrelcsock
# Against the device's support library (package nyrelcsock), with nothing
# of the stand-in built or installed; cmake-package adds
# -DBUILD_TESTING=OFF itself. scripts/check-image runs these options.
NYRELCRYPTO_CONF_OPTS = -DNY_INSTALLED_SUPPORT=ON -DNY_BUILD_EXAMPLES=OFF \
	-DNY_DEVICE_BUILD=ON

$(eval $(cmake-package))
