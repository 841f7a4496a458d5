// The two delimiter searches against a plain search, on bodies made to hold near misses at
// every offset of a 32-byte block.

#include "web/delimiter_search.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using web::find_delimiter;
using web::detail::find_delimiter_bytewise;

constexpr std::size_t npos = std::string_view::npos;

struct Search {
    const char* name;
    std::size_t (*find)(std::string_view, std::string_view, std::size_t);
};
const Search searches[] = {{"byte-wise", find_delimiter_bytewise},
                           {"block-wise where the processor can", find_delimiter}};

// Bodies of the delimiter's own bytes, so that long partial matches are everywhere, with the
// delimiter itself planted now and then. (Without AVX2 the block-wise search is the byte-wise
// one, and both are checked all the same.)
TEST(DelimiterSearch, FindsWhatAPlainSearchFinds) {
    std::mt19937 random(20261220);
    const std::vector<std::string> delimiters = {"\r\n--X", "\r\n--XyZ",
                                                 "\r\n--" + std::string(24, '-') + "a1b2c3",
                                                 "\r\n--" + std::string(70, 'Q')};
    int found = 0;
    for (const std::string& delimiter : delimiters) {
        for (std::size_t size : {0, 1, 4, 31, 32, 33, 63, 64, 65, 100, 257, 1000}) {
            for (int round = 0; round < 40; ++round) {
                std::string body(size, '\0');
                for (char& c : body) c = delimiter[random() % delimiter.size()];
                if (size >= delimiter.size() && round % 3 == 0) {
                    body.replace(random() % (size - delimiter.size() + 1), delimiter.size(),
                                 delimiter);
                }
                const std::size_t from = random() % (size + 2);
                const std::size_t expected = std::string_view(body).find(delimiter, from);
                if (expected != npos) ++found;
                for (const Search& search : searches) {
                    EXPECT_EQ(search.find(body, delimiter, from), expected)
                        << search.name << ", delimiter of " << delimiter.size() << ", body " << size
                        << ", from " << from;
                }
            }
        }
    }
    EXPECT_GT(found, 100) << "the bodies must hold delimiters to find";
}

// A copy in an allocation of its own exact size (a string has its terminator beyond it), so
// that the sanitizers' build sees a read past the end.
struct ExactCopy {
    explicit ExactCopy(std::string_view text)
        : bytes(std::make_unique<char[]>(text.size())), view(bytes.get(), text.size()) {
        text.copy(bytes.get(), text.size());
    }
    std::unique_ptr<char[]> bytes;
    std::string_view view;
};

// The delimiter at each place a block or its tail can put it, the body's last position
// included, and a body that ends one byte short of it.
TEST(DelimiterSearch, FindsTheDelimiterAtEveryOffset) {
    const std::string delimiter = "\r\n--XyZ";
    for (std::size_t size : {7, 38, 39, 40, 70, 71, 72, 200}) {
        for (std::size_t at = 0; at + delimiter.size() <= size; ++at) {
            std::string text(size, '\r');
            text.replace(at, delimiter.size(), delimiter);
            const ExactCopy copy(text), cut_copy(text.substr(0, at + delimiter.size() - 1));
            const std::string_view body = copy.view, cut = cut_copy.view;
            for (const Search& search : searches) {
                EXPECT_EQ(search.find(body, delimiter, 0), at) << search.name << " " << size;
                EXPECT_EQ(search.find(body, delimiter, at), at) << search.name << " " << size;
                EXPECT_EQ(search.find(body, delimiter, at + 1), npos) << search.name;
                EXPECT_EQ(search.find(cut, delimiter, 0), npos) << search.name;
            }
        }
    }
}

}  // namespace
