// port library placeholder
