SUMMARY = "Cryptographic services for the device's programs"
DESCRIPTION = "Plain C functions with integer result codes in front of \
OpenSSL 3 libcrypto: JWE documents, a challenge-response login, RSA keys, \
certificates, signing requests and digests, built against the device's \
support library libnyrelcsock; and the command-line tool nyrelcrypto."
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

SRC_URI = "https://example.invalid/libnyrelcrypto/releases/libnyrelcrypto-${PV}.tar.gz"
S = "${WORKDIR}/libnyrelcrypto-${PV}"

DEPENDS = "openssl yajl nyrelcsock"

inherit cmake pkgconfig

# Against the device's support library (recipe nyrelcsock), with nothing of
# the stand-in built or installed; no tests, examples or benchmarks.
# scripts/check-image runs these options.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DNY_INSTALLED_SUPPORT=ON -DNY_BUILD_EXAMPLES=OFF \
                 -DNY_DEVICE_BUILD=ON"

PACKAGES =+ "${PN}-tool"
FILES:${PN}-tool = "${bindir}/nyrelcrypto ${datadir}/bash-completion"
RDEPENDS:${PN}-tool = "${PN}"
