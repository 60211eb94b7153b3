// The password veiling personality of `config`.
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "commandline.h"
#include "common.h"
#include "confstore.h"

namespace tarnvale {

namespace {

void pwveil_usage(const char *program)
{
    printf("Usage: %s [-d <pwveilated> | -o <plain>]\n\n", program);
    printf("Takes a password input and returns it in pwveilated or depwveilated form.\n");
    printf("Make sure that passwords containing spaces are surrounded by quotes.\n\n");
    printf("\t-d\tDepwveilate the input password.\n");
    printf("\t-o\tPwveilate the input password.\n");
    printf("\t-h\tDisplay this message.\n");
    printf("\n");
}

} // namespace

// Converts one password and prints it. The status is 0 on success and also after -h or an unknown
// option, 1 when the conversion throws, and 2 for wrong usage.
int pwveil_main(int argc, char **argv)
{
    const char *program = argv[0] ? argv[0] : "pwveil";
    // A password with an unquoted space is caught here: "-d my pass" makes three arguments.
    if (argc - 1 > 2) {
        pwveil_usage(program);
        return 2;
    }
    int mode = 0;
    std::string text;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "hd:o:")) != -1) {
        switch (c) {
        case 'd':
        case 'o':
            // -d and -o exclude each other and may not repeat; "-da -ob" passes the count above
            // and is refused here.
            if (mode != 0) {
                pwveil_usage(program);
                return 2;
            }
            mode = c;
            text = optarg;
            break;
        default: // -h, and options getopt has already complained about
            pwveil_usage(program);
            return 0;
        }
    }
    // Reached without arguments, or with just plain words that getopt does not take as options.
    if (mode == 0) {
        pwveil_usage(program);
        return 2;
    }
    try {
        // Text already in the wanted form is printed unchanged, so -o on a veiled password does
        // not veil it a second time.
        bool veiled = utilities::isPasswordPwveilated(text);
        if (mode == 'd')
            printf("%s\n", veiled ? utilities::getPlaintextPassword(text).c_str() : text.c_str());
        else
            printf("%s\n", veiled ? text.c_str() : utilities::getPwveilatedPassword(text).c_str());
    } catch (const std::exception &e) {
        print_error(e.what());
        return 1;
    }
    return 0;
}

} // namespace tarnvale
