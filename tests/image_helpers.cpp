#include "tests/image_helpers.h"

#include <stdexcept>

std::string make_test_image(const TestBoard &board, const std::string &name,
                            const std::map<int, TestPayload> &payloads) {
    upfw::SlotSource slots[UPFW_SLOTS];
    for (const auto &p : payloads) {
        if (p.second.size == 0) continue;
        std::string path = board.dir() + "/" + name + "." + img_name[p.first];
        auto bytes = random_bytes(p.second.size, p.second.seed + uint32_t(p.first) * 7919u);
        write_host_file(path, std::string(bytes.begin(), bytes.end()));
        slots[p.first].path = path;
        slots[p.first].ver = p.second.ver ? p.second.ver : ver_hex[p.first];
        slots[p.first].date = 0x07E80111;
        slots[p.first].flag = load_flag[p.first];
    }
    std::string out = board.dir() + "/" + name + ".img";
    std::string error;
    if (upfw::build_image(slots, out.c_str(), &error) != 0) throw std::runtime_error(error);
    return out;
}

std::vector<uint8_t> image_payload(const std::string &image, int slot) {
    std::string bytes = read_host_file(image);
    upfw_header hdr;
    upfw::decode_header(reinterpret_cast<const unsigned char *>(bytes.data()), &hdr);
    const upfw_entry &e = hdr.entry[slot];
    return std::vector<uint8_t>(bytes.begin() + e.offset, bytes.begin() + e.offset + e.size);
}
