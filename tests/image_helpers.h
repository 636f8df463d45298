// Making upgrade images for tests: payload files of given sizes and
// versions in the board's directory, built with the product's builder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/test_board.h"
#include "upfw/upfw.h"

struct TestPayload {
    size_t size = 0;  // 0: slot empty
    uint32_t ver = 0;
    uint32_t seed = 1;
};

// Builds DIR/<name>.img from payloads per slot; returns its host path.
// The payload files stay beside it as DIR/<name>.<slot>.
std::string make_test_image(const TestBoard &board, const std::string &name,
                            const std::map<int, TestPayload> &payloads);
// The bytes a slot carries in the image (filled up to 2048).
std::vector<uint8_t> image_payload(const std::string &image, int slot);
