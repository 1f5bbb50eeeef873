#include "tools/command_contract/contract_part_body.h"

template quillmere::tools::command_contract::ContractPart quillmere::tools::command_contract::generate_part<0>();
